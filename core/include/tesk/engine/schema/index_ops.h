// Index creation, optimisation and the column operations that backfill or
// alter existing documents.
//
// Every call needs exclusive access (the caller holds the writer lock) and
// changes memory only: the caller makes the result durable with a checkpoint.
//
// Contract kept by every operation: one that returns an error has changed
// neither the schema, nor the documents, nor the scalar index maps. Builds
// therefore run in two phases — compute everything that can fail, then
// install it with steps that cannot fail.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tesk/engine/collection.h"
#include "tesk/engine/index/families.h"
#include "tesk/error.h"
#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk::engine {

// Computes the vector structures of `meta` for the column (graph, IVF lists,
// ...); metadata of no vector kind is left as it is.
Result<BuiltIndex> populate_ann_metadata(const IndexBuildContext& ctx, Json& meta);

// The build step of create_index for every family: full-text sets
// "tokenizer" and builds the text index, inverted builds the equality index,
// the vector kinds go through populate_ann_metadata. Nothing in the
// collection changes until what it returns is installed.
Result<BuiltIndex> build_index_for_type(const IndexBuildContext& ctx, Json& meta);

// Rewrites the column's stored dense vectors to FP16, INT8 or INT4 when
// "quantize_type" is the integer 1, 2 or 3; any other value does nothing.
void apply_quantization(Collection& c, const std::string& column, const Json& meta);

// Builds the index described by `meta` (null counts as an empty object) on
// the column, quantizes the column when asked, marks the metadata "built"
// with "concurrency", and stores it as the column's index_param. A column
// that is neither a field nor a vector column fails with InvalidArgument
// "column not found for build_index: {}" after the build ran, and nothing
// changes.
Status create_index(Collection& c, const std::string& column, Json meta, uint32_t concurrency,
                    const std::string& collection_dir = {});

// Fresh metadata for every vector column whose index_param is an object,
// installed only when every column built; the first error leaves the schema
// as it was. Returns the DiskANN columns whose index file was rewritten (a
// cache of opened files must forget them).
Result<std::vector<std::string>> rebuild_all_ann_metadata(Collection& c,
                                                          const std::string& collection_dir = {});

struct OptimizeFlags {
  bool compact_docs = false;
  bool sort_by_id = false;
  bool prune_orphan_columns = false;
  bool rebuild_ann_metadata = false;
};

// Applies the set passes in order: compaction, sort by id, pruning, rebuild
// of the vector metadata. A rebuild that cannot run (a family without a
// builder, an unreadable metric) is refused before the documents are
// touched. Returns the DiskANN columns rebuilt.
Result<std::vector<std::string>> optimize(Collection& c, const OptimizeFlags& flags,
                                          const std::string& collection_dir = {});

// The vector stored by an add_column backfill for a literal: an array gives a
// dense vector of its numbers, an object a sparse vector of its entries, any
// other value an empty dense vector, no value none. Array elements and
// object values that are not numbers fail with InvalidArgument.
Result<std::optional<StoredVector>> backfill_vector_from_literal(const std::optional<Json>& value);

// Adds the scalar column and gives every document without it the value.
Status add_field_column_with_backfill(Collection& c, FieldSchema field,
                                      const std::optional<Json>& value);
// Adds the vector column and gives every document without it the vector of
// the literal. The vector is checked as an insert would check it (dimension
// of a dense column, finite values) against the first document that would
// receive it; a refused vector leaves the column unadded.
Status add_vector_column_with_backfill(Collection& c, VectorSchema vector,
                                       const std::optional<Json>& value);

// Changes requested of a column by alter_column; absent = unchanged.
struct ColumnChanges {
  std::optional<DataType> data_type;
  std::optional<uint32_t> dimension;
  std::optional<bool> nullable;
};

// InvalidArgument "rename target already exists: {}" when `new_name` is
// given, differs from `old_name` and names an existing column.
Status validate_rename_target(const Collection& c, const std::string& old_name,
                              const std::optional<std::string>& new_name);

// Alters the column (a field: type and nullability, never a dimension; a
// vector column: type and dimension) and renames it when `new_name` differs.
// An empty new name counts as none.
Status alter_column(Collection& c, const std::string& old_name, std::optional<std::string> new_name,
                    const ColumnChanges& changes);

}  // namespace tesk::engine
