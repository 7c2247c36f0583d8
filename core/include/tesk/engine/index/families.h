// The index families, described once: their names, the "type" values that
// select them, and their builders. Everything that asks "which family does
// this metadata declare?" asks here.
//
// A builder is a pure function of the documents: it reads its settings from
// the metadata, writes the facts kept inside the metadata (DiskANN file
// facts) and returns the structures kept beside it (BuiltIndex),
// which the caller installs into the collection in one step that cannot fail.
// Adding a family is one builder and one line of the table in families.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tesk/engine/index/fts_index.h"
#include "tesk/engine/index/inverted.h"
#include "tesk/engine/index/ivf_structure.h"
#include "tesk/engine/index/proximity_graph.h"
#include "tesk/engine/storage/doc_store.h"
#include "tesk/error.h"
#include "tesk/json.h"

namespace tesk::engine {

// The index family a metadata object asks for. Vector structures are
// resolved from "type" as a number or a string; the scalar families (10
// inverted, 11 full-text) only from the number.
enum class IndexFamily { None, Hnsw, Ivf, Vamana, DiskAnn, Inverted, FullText };

// What a builder sees. `collection_dir` is where index files go (empty when
// the collection has no directory, as in tests). The writer lock keeps the
// documents unchanged for the whole build.
struct IndexBuildContext {
  const DocStore& docs;
  const std::string& column;
  const std::string& collection_dir;
};

// The structures a build keeps outside the metadata; each is installed for
// the built column, replacing what the column had.
struct BuiltIndex {
  std::shared_ptr<const ProximityGraph> graph;  // HNSW, Vamana: the column's graph
  std::shared_ptr<const IvfStructure> ivf;      // IVF: centroids and posting lists
  std::optional<InvertedIndex> inverted;
  std::shared_ptr<FtsIndex> fts;
};

using IndexBuilder = Result<BuiltIndex> (*)(const IndexBuildContext& ctx, Json& meta);

// One "type" value of index metadata (a name, or a code), and what each part
// of the engine does with it. The readers differ on purpose for some values
// (codes 12–14 have no name and no builder; a name selects a scalar family
// only for the readers that say so), so each reader has its own column here
// instead of its own list of values.
struct IndexTypeInfo {
  const char* name;           // the string form, nullptr when there is none
  uint32_t code;              // the integer form
  IndexFamily family;         // what create_index and optimize build
  bool build_by_name;         // the name selects `family` for a build too
  bool graph_search;          // walked by the graph search
  bool graph_budget;          // its ef bounds the candidates of the scan plan
  bool ivf_search;            // probed by the IVF search
  bool diskann_file;          // answered from a DiskANN index file
  const char* stats_kind;     // its kind in the statistics, or nullptr
};

// The entry of the metadata's "type" (a string by name, an unsigned integer
// by code), or nullptr when "type" is absent, of another JSON type, or
// unknown.
const IndexTypeInfo* index_type_info(const Json& meta);
// The same for a "type" value already looked up (nullptr when absent).
const IndexTypeInfo* index_type_info_of(const Json* type);

// Whether the metadata's "type" names the family, by name or by code (the
// reading of the upkeep of built scalar indexes, which accepts both).
bool declares_family(const Json& meta, IndexFamily family);

// The vector structure of the metadata: Hnsw, Ivf, Vamana, DiskAnn or None
// (None also for inverted and full-text metadata, and for "flat").
IndexFamily ann_kind_from_meta(const Json& meta);
// The family create_index builds for the metadata.
IndexFamily index_family_from_meta(const Json& meta);
bool is_diskann_index(const Json& meta);
// The kind a vector column's index metadata counts as in the statistics:
// "hnsw", "ivf" or "diskann" (Vamana graphs count as DiskANN; HNSW with
// RaBitQ settings and flat indexes as no kind).
std::optional<std::string_view> index_kind_from_meta(const Json& meta);
bool is_ann_family(IndexFamily family);
// "hnsw", "ivf", ... as used in messages.
const char* index_family_name(IndexFamily family);

// The builder of a family; nullptr for None.
IndexBuilder index_builder_for(IndexFamily family);

// Checks that the family of `meta` can be built at all: NotSupported "index
// type not supported yet: {family}" when its builder is missing.
Status check_index_buildable(IndexFamily family);

}  // namespace tesk::engine
