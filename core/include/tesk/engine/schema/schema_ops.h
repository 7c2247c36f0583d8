// Schema evolution (add, alter, rename, drop columns; drop index metadata) and
// the three maintenance passes over the documents (compaction, sort by id,
// pruning of values that belong to no column).
//
// Every call needs exclusive access (the handle's writer lock). Nothing here
// is written to the log: the caller persists the result with a checkpoint.
//
// Contracts kept by every operation:
//  - one that returns an error has changed nothing;
//  - the id index of the document store stays exact (whole rewrites go
//    through retain_in_order/assign, in-place edits never change an id);
//  - the collection's scalar index maps stay equal to what building them
//    afresh from the documents would give: dropping a column or its index
//    removes its map entry, a rename moves the entry to the new name, a
//    backfill files the new values, and compaction rebuilds the indexes
//    whose documents it removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tesk/engine/collection.h"
#include "tesk/error.h"
#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk::engine {

// InvalidArgument "column already exists: {}" when a field or vector column
// has this name.
Status ensure_column_absent(const Collection& c, const std::string& name);
// The same test, "rename target already exists: {}".
Status ensure_rename_target_absent(const Collection& c, const std::string& name);

// Appends a scalar column; documents are not touched.
Status add_field_column(Collection& c, FieldSchema field);
// Appends a vector column (a dense one needs a dimension > 0).
Status add_vector_column(Collection& c, VectorSchema vector);

// Gives every document without a field `name` a copy of `value`; a document
// holding the field (even as null) keeps it.
void backfill_field_column(Collection& c, const std::string& name, const Json& value);
// Gives every document without a vector `name` a copy of `vector`. Refuses a
// non-finite vector with InvalidArgument "non-finite vector value for doc '{}'
// field '{}'" (the first document that would receive it) before storing
// anything; with no document to receive it there is nothing to refuse.
Status backfill_vector_column(Collection& c, const std::string& name, const StoredVector& vector);
// The check of backfill_vector_column alone, so a caller can run it before it
// adds the column.
Status check_backfill_vector(const Collection& c, const std::string& name,
                             const StoredVector& vector);

// Changes a scalar column's type and/or nullability. A new type is checked
// against every stored value first; stored values are never converted.
Status alter_field_column(Collection& c, const std::string& name, std::optional<DataType> new_type,
                          std::optional<bool> new_nullable);
// Changes a vector column's type and/or dimension. Both changes are validated
// before either is applied; "sparse" is judged by the new type when given.
Status alter_vector_column(Collection& c, const std::string& name, std::optional<DataType> new_type,
                           std::optional<uint32_t> new_dimension);

// Renames a column and moves every document's value (replacing a value
// already stored under the new name). The target is checked first.
Status rename_field_column(Collection& c, const std::string& old_name, const std::string& new_name);
Status rename_vector_column(Collection& c, const std::string& old_name,
                            const std::string& new_name);

// Removes every column of that name from the schema and its values from every
// document (fields and vectors alike).
Status drop_column(Collection& c, const std::string& name);
// Clears the index metadata of the vector column of that name, else of the
// field; the documents are unchanged.
Status drop_index(Collection& c, const std::string& name);

// Keeps only the latest stored document of every id, in storage order.
// Returns how many were removed; 0 and nothing done when read-only.
uint64_t compact_keep_latest_by_id(Collection& c);
// Stable sort by id, byte by byte (a proper prefix first). Nothing when
// read-only.
void sort_docs_by_id(Collection& c);
// Removes stored fields that are not scalar columns and stored vectors that
// are not vector columns. Returns how many values were removed; 0 and nothing
// done when read-only.
uint64_t prune_orphan_columns(Collection& c);

}  // namespace tesk::engine
