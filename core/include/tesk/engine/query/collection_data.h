// The data of one open collection that queries read: the schema, the
// documents, the equality and full-text indexes kept in step with them, the
// caches derived from those, and the telemetry a query updates. The
// collection facade (engine/collection.h) owns it and adds the operations;
// the query layer sees only this.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tesk/engine/index/fts_index.h"
#include "tesk/engine/index/inverted.h"
#include "tesk/engine/query/diskann_query.h"
#include "tesk/engine/query/graph_resolver.h"
#include "tesk/engine/query/ivf_search.h"
#include "tesk/engine/query/uncovered.h"
#include "tesk/engine/stats/stats.h"
#include "tesk/engine/storage/doc_store.h"
#include "tesk/model.h"

namespace tesk::engine {

struct CollectionData {
  explicit CollectionData(CollectionSchema s)
      : schema(std::move(s)), telemetry(std::make_shared<QueryTelemetry>()) {
    // A schema given in memory may carry built structures as JSON values;
    // they are held typed, as a schema read from its file holds them.
    for (VectorSchema& v : schema.vectors) v.absorb_built_structures();
    docs.set_vector_columns(schema);
  }

  CollectionSchema schema;
  // Documents, and the Dense vectors of the schema's vector columns in its
  // column store. Schema operations that add, drop, rename or resize a
  // vector column bring the store in line (DocStore::set_vector_columns);
  // the store is correct whatever columns it holds, they only decide which
  // vectors are kept contiguous.
  DocStore docs;
  // Column name → inverted index, for each scalar column whose index is built.
  std::map<std::string, InvertedIndex> inverted_indexes;
  // Column name → full-text index, for each string column whose index is built.
  std::map<std::string, FtsIndex> fts_indexes;
  // Shared with the queries that update it under the reader lock; never null.
  std::shared_ptr<QueryTelemetry> telemetry;
  // Per indexed column, the documents its built structure does not cover
  // (derived, refreshed after writes; see query/uncovered.h).
  UncoveredCache uncovered;
  // Per graph-indexed column, its nodes resolved to document slots.
  GraphSlotsCache graph_slots;
  // Per DiskANN column, the opened index file and the documents it does not
  // describe (derived, patched after writes; see query/diskann_query.h).
  DiskAnnCache diskann;
  // What IVF searches keep between queries on these documents.
  IvfSearchCache ivf_search;

  // Drops every cache derived from the documents (they are derived afresh
  // on the next query).
  void clear_derived() {
    uncovered.clear();
    graph_slots.clear();
    diskann.clear();
    ivf_search.clear();
  }

  // Records one DiskANN query that scanned `candidates` candidates.
  void record_diskann_query(uint64_t candidates) const {
    ++telemetry->query_count;
    telemetry->record_candidates(QueryPath::DiskAnn, candidates);
  }
};

}  // namespace tesk::engine
