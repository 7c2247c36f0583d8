// The in-memory state of one open collection and its document operations:
// the facade over the collection's data (query/collection_data.h), the
// indexes kept in step with it and the query executor.
//
// The engine has no locks: mutating calls need the handle's writer lock,
// reads its reader lock. Callers validate input before mutating calls.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tesk/engine/query/collection_data.h"
#include "tesk/engine/storage/wal_record.h"
#include "tesk/error.h"
#include "tesk/model.h"

namespace tesk::engine {

class Collection : public CollectionData {
 public:
  explicit Collection(CollectionSchema schema) : CollectionData(std::move(schema)) {}

  CollectionOption option;
  // The store version up to which the derived caches were kept current by the
  // document operations (set when one starts, advanced per document).
  uint64_t maintained_version = 0;

  // Writes; each is a no-op when option.read_only is set.
  void insert(std::vector<Doc> batch);
  void upsert(std::vector<Doc> batch);
  void update(std::vector<Doc> batch);
  void remove(const std::vector<std::string>& ids);  // "delete"

  // Whether an insert can be taken back exactly by undo_insert: no index
  // that an insert changes (the inverted and full-text ones) is kept.
  bool insert_undoable() const { return inverted_indexes.empty() && fts_indexes.empty(); }
  // Takes back an insert (whole or stopped part-way) that started when the
  // store had `first_slot` slots, made while insert_undoable() held and
  // nothing changed since.
  void undo_insert(uint32_t first_slot);

  // A copy of the first document with the id, vectors included.
  std::optional<Doc> get(std::string_view id) const;

  // Answers one vector, sparse, by-id or full-text query on one column: at
  // most topk copies of stored documents with their scores, best first
  // (query.h has the executor).
  // Without `with_vectors` the copies carry no vectors (nothing of them is
  // copied).
  std::vector<Doc> query(const Query& query, uint64_t topk, uint32_t metric,
                         bool with_vectors = true) const;

  // Answers one query from whatever serves its column, after refusing a
  // query vector whose length is not the column's (check_query_vector): a
  // DiskANN column with a built index file inside `collection_dir` answers
  // from the file (query/diskann_query.h), any other column through query()
  // under the column's metric (column_metric). Errors: those two checks and
  // the DiskANN file's open errors.
  Result<std::vector<Doc>> answer(const Query& query, uint64_t topk,
                                  const std::string& collection_dir,
                                  bool with_vectors = true) const;

  // Dimension check of dense vectors against their column, then a check that
  // every dense element and sparse weight is finite (a non-finite value
  // would be written as null and make the stored file unreadable).
  Status validate_doc_vectors(const std::vector<Doc>& batch) const;

  // Ids of the documents the filter expression selects, in storage order (a
  // duplicated id once per document); the parse error of a malformed
  // expression is returned as it is.
  Result<std::vector<std::string>> ids_matching_filter(std::string_view expression) const;

  // Replays one logged change; inserts replay as upserts.
  void apply_wal_record(WalRecord record);

  // Brings every index kept in step with the documents (index/maintenance.h)
  // in line with the document in `slot` entering or leaving.
  void index_insert_doc(uint32_t slot, const Doc& doc);
  void index_remove_doc(uint32_t slot, const Doc& doc);
  void rebuild_in_memory_indexes();
  void build_inverted_index(const std::string& column, bool range_enabled);
  // Brings the inverted indexes' slot lists in line with the store after
  // its slots were renumbered or the indexes were read from a file.
  void sync_inverted_slots();

  // Statistics snapshot; needs only shared access.
  CollectionStats stats() const;
};

// Puts a collection back as it was when the object was made, for a group of
// changes that must be all or nothing in memory (a schema change whose
// checkpoint failed). The schema, the options and the index maps are copied
// at once; the documents only if the group changes them (the store copies
// itself on its first change). Derived caches are dropped on restore.
//
//   CollectionUndo undo(c);
//   change(c);
//   if (failed) undo.restore();   // otherwise the undo is simply dropped
class CollectionUndo {
 public:
  explicit CollectionUndo(Collection& c);
  ~CollectionUndo();
  CollectionUndo(const CollectionUndo&) = delete;
  CollectionUndo& operator=(const CollectionUndo&) = delete;

  void restore();

 private:
  Collection& c_;
  CollectionSchema schema_;
  CollectionOption option_;
  std::map<std::string, InvertedIndex> inverted_;
  std::map<std::string, FtsIndex> fts_;
  uint64_t maintained_version_;
  std::optional<DocStore> docs_;  // the store before its first change
};

// Whether every dense element and sparse weight (or quantization scale) is
// finite; a non-finite value would be written as null and make the stored
// file unreadable.
bool vector_values_finite(const StoredVector& v);

}  // namespace tesk::engine
