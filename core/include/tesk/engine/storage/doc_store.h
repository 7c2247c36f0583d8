// Documents in storage order, with an id index and a column store.
//
// Documents live in slots; removing one leaves a tombstone so that no other
// slot moves, and the store compacts itself (keeping storage order) once the
// tombstones outnumber the live documents. The id index maps each id to its
// first live slot, and a per-slot link chains later slots holding the same id
// in ascending order — ids are not unique, lookups act on the first document
// with an id, "later wins" readers on the last, and delete on all of them.
//
// The Dense vectors of the vector columns live in the column store
// (column_store.h), not in the stored documents: at(slot) is a document
// without them. Readers of a document's vector go through vector_view /
// dense_f32 (one column) or rows (a whole column); whole documents are put
// together only at the boundaries (materialize, for_each_vector).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/engine/storage/column_store.h"
#include "tesk/model.h"

namespace tesk::engine {

// A document's vector for one column, wherever it is held.
struct VectorView {
  enum class Kind { None, Dense, Stored };
  Kind kind = Kind::None;
  // Kind::Dense: the 32-bit floats (a column-store row, or the document's
  // own Dense vector when `stored` is set too).
  std::span<const float> dense;
  // The document's own stored vector, when it holds one (any variant).
  const StoredVector* stored = nullptr;

  explicit operator bool() const { return kind != Kind::None; }
  bool is_sparse() const { return stored && std::holds_alternative<SparseVec>(*stored); }
};

// id -> first live slot, open addressing with linear probing. Entries are
// slot numbers tagged with 32 bits of the id's hash; the id itself is read
// from the document, so the index costs 8 bytes per bucket.
class IdIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t find(std::string_view id, const std::vector<Doc>& docs) const;
  // Starts loading what find(id) reads: the id's first bucket, and once
  // that is at hand (`docs` given), the document it names. Finds that
  // follow prefetches for several ids overlap their cache misses.
  void prefetch(std::string_view id, const std::vector<Doc>* docs) const;
  // Inserts id -> slot when the id is absent; returns the slot filed for the
  // id (the new one or the existing first slot).
  uint32_t insert(std::string_view id, uint32_t slot, const std::vector<Doc>& docs);
  // Removes the id's entry (no-op when absent); returns its slot or kNone.
  uint32_t erase(std::string_view id, const std::vector<Doc>& docs);
  // Sets the slot of an id known to be present.
  void reassign(std::string_view id, uint32_t slot, const std::vector<Doc>& docs);
  void clear_and_reserve(size_t n);
  size_t size() const { return count_; }
  size_t memory_bytes() const { return buckets_.capacity() * sizeof(Bucket); }

 private:
  struct Bucket {
    uint32_t tag;
    uint32_t slot;  // kNone: empty
  };
  static uint64_t hash(std::string_view id);
  // Bucket holding the id, or the empty bucket where it would go.
  size_t probe(std::string_view id, uint32_t tag, const std::vector<Doc>& docs) const;
  void grow();

  std::vector<Bucket> buckets_;
  size_t count_ = 0;
};

class DocStore {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  size_t size() const { return live_count_; }
  bool empty() const { return live_count_ == 0; }

  // Slots, for callers that keep per-slot data. Slot numbers stay valid
  // until the next compaction (generation() changes then).
  uint32_t slot_count() const { return static_cast<uint32_t>(slots_.size()); }
  bool is_live(uint32_t slot) const { return live_[slot] != 0; }
  // The stored document: id, score, fields and the vectors the column store
  // does not hold.
  const Doc& at(uint32_t slot) const { return slots_[slot]; }
  // In-place change of a live document's score and fields; its id must not
  // change, and its vectors change through set_vector/erase_vector.
  Doc& mutable_at(uint32_t slot) {
    bump_version();
    touch(slot);
    return slots_[slot];
  }
  uint64_t generation() const { return generation_; }
  // Change stamps, for writers that keep a copy of the documents elsewhere
  // (the snapshot files): change_stamp() grows with every change; a slot's
  // stamp is the change that last touched it (written, replaced, removed);
  // all_changed_stamp() is the last change that touched every document at
  // once (vector columns renamed, dropped or moved). Slot stamps start over
  // when the slots are renumbered (generation() changes).
  uint64_t change_stamp() const { return stamp_; }
  uint64_t slot_stamp(uint32_t slot) const { return slot_stamp_[slot]; }
  uint64_t all_changed_stamp() const { return all_changed_; }
  // Changes on every change of the content (documents or vectors); unique
  // across all stores of the process, so derived data cached under
  // (store, version) can never be mistaken for another store's.
  uint64_t version() const { return version_; }

  // ------------------------------------------------------------ vectors

  // Makes the column store hold exactly the columns of the schema whose
  // dimension is fixed: a column no longer there (or whose dimension
  // changed) hands its vectors back to the documents, a new column takes
  // the Dense vectors of its dimension from them.
  void set_vector_columns(const CollectionSchema& schema);
  const ColumnStore& column_store() const { return columns_; }
  // The rows of a column (empty view when the column is not stored here).
  DenseRowsView rows(std::string_view column) const {
    return DenseRowsView(columns_.find(column));
  }

  VectorView vector_view(uint32_t slot, const std::string& column) const;
  // The vector as 32-bit floats: a view of the stored floats, or of
  // `scratch` after a quantized variant was decoded into it; nullopt when
  // absent or sparse.
  std::optional<std::span<const float>> dense_f32(uint32_t slot, const std::string& column,
                                                  std::vector<float>& scratch) const;
  bool has_vector(uint32_t slot, const std::string& column) const;
  // Sets (or replaces) one vector of a live document.
  void set_vector(uint32_t slot, const std::string& column, StoredVector v);
  // Removes one vector of a live document; whether it held one.
  bool erase_vector(uint32_t slot, const std::string& column);
  // Moves every document's vector `from` to `to`, replacing what a document
  // held under `to`; a document without a vector `from` keeps its `to`.
  void rename_vector(const std::string& from, const std::string& to);
  // Removes every document's vector of that name, and the column.
  void drop_vector(const std::string& name);
  // Frees the storage of columns that hold no row (after quantization).
  void release_empty_rows();

  // Visits the slot's vectors in ascending name order (the order of a
  // document's vector map): f(name, view) with view.kind Dense or Stored.
  template <typename F>
  void for_each_vector(uint32_t slot, F&& f) const;
  // The whole document, vectors included; without them when `with_vectors`
  // is false (id, score and fields only: nothing of the vectors is copied).
  Doc materialize(uint32_t slot, bool with_vectors = true) const;

  // ------------------------------------------------------------ ids

  uint32_t first_slot(std::string_view id) const { return ids_.find(id, slots_); }
  uint32_t next_slot_same_id(uint32_t slot) const { return next_[slot]; }
  // Number of distinct ids among the live documents (size() when ids are
  // unique).
  size_t distinct_ids() const { return ids_.size(); }
  uint32_t last_slot(std::string_view id) const;
  // last_slot of each id into out (same length), the lookups' memory
  // accesses overlapped.
  void last_slots(std::span<const std::string_view> ids, std::span<uint32_t> out) const;
  // Starts loading the fields of these documents (their field blocks and
  // string values), so that copying them next waits for memory once
  // rather than once per document and level.
  void prefetch_fields(std::span<const uint32_t> slots) const;
  const Doc* first(std::string_view id) const {
    uint32_t s = first_slot(id);
    return s == kNone ? nullptr : &slots_[s];
  }

  // ------------------------------------------------------------ writes

  uint32_t append(Doc doc);
  // Takes back the appends of the slots from `first` on, made after every
  // other change: the store is as it was before them, but for a new
  // version (and change stamps that went on growing).
  void drop_appended(uint32_t first);
  // Replaces the document in a live slot with one of the same id.
  void replace(uint32_t slot, Doc doc);
  // Removes every document whose id is listed; calls on_remove(slot, doc)
  // for each in storage order before any goes. Returns how many were
  // removed.
  size_t remove_ids(const std::vector<std::string>& ids,
                    const std::function<void(uint32_t, const Doc&)>& on_remove);

  // Visits live documents in storage order.
  template <typename F>
  void for_each(F&& f) const {
    for (uint32_t s = 0; s < slots_.size(); ++s) {
      if (live_[s]) f(slots_[s]);
    }
  }
  template <typename F>
  void for_each_slot(F&& f) const {
    for (uint32_t s = 0; s < slots_.size(); ++s) {
      if (live_[s]) f(s, slots_[s]);
    }
  }
  std::vector<const Doc*> live_docs() const;

  // Moves all live documents out (whole, vectors included) in storage
  // order; the store becomes empty.
  std::vector<Doc> take_all();
  // Replaces the whole content (storage order = vector order).
  void assign(std::vector<Doc> docs);
  void clear() { assign({}); }
  // Keeps the documents of the given live slots, in the given order, and
  // drops the rest; the slots are renumbered 0, 1, ...
  void retain_in_order(const std::vector<uint32_t>& order);

  // Bytes held by the per-slot arrays, the id index and the column store
  // (not the documents' own heap), for statistics and tests.
  size_t index_memory_bytes() const;

  // ------------------------------------------------------------ undo

  // While `saved` is set, the first change of the store first copies the
  // store as it is into *saved, so that a group of changes can be undone
  // without copying anything when it leaves the documents alone. nullptr
  // stops it. Copies of the store never carry this setting.
  void save_before_change(std::optional<DocStore>* saved) { undo_.saved = saved; }

 private:
  // Moves the Dense vectors the column store holds out of `doc` into the
  // slot's rows.
  void absorb_vectors(uint32_t slot, Doc& doc);
  // Takes the Dense vectors of that dimension from every live document.
  void absorb_column(DenseColumn& column);
  void compact_if_sparse();
  void rebuild_index();

  std::vector<Doc> slots_;
  std::vector<uint8_t> live_;
  std::vector<uint32_t> next_;  // next slot with the same id, or kNone
  std::vector<uint64_t> slot_stamp_;  // per slot: stamp of its last change
  uint64_t stamp_ = 0;
  uint64_t all_changed_ = 0;
  void touch(uint32_t slot) { slot_stamp_[slot] = ++stamp_; }
  void touch_all() { all_changed_ = ++stamp_; }
  IdIndex ids_;
  ColumnStore columns_;
  size_t live_count_ = 0;
  uint64_t generation_ = 0;
  uint64_t version_ = next_version();
  static uint64_t next_version();
  // Every change starts here, before it touches anything.
  void bump_version() {
    if (undo_.saved) save_for_undo();
    version_ = next_version();
  }
  void save_for_undo();
  // Where the first change saves a copy; a copied or assigned store starts
  // without one.
  struct UndoTarget {
    std::optional<DocStore>* saved = nullptr;
    UndoTarget() = default;
    UndoTarget(const UndoTarget&) {}
    UndoTarget& operator=(const UndoTarget&) {
      saved = nullptr;
      return *this;
    }
  };
  UndoTarget undo_;
};

template <typename F>
void DocStore::for_each_vector(uint32_t slot, F&& f) const {
  const auto& own = slots_[slot].vectors;
  auto it = own.begin();
  for (const DenseColumn& col : columns_.columns()) {
    const float* r = col.row(slot);
    if (!r) continue;
    for (; it != own.end() && it->first < col.name(); ++it) {
      f(it->first, VectorView{VectorView::Kind::Stored, {}, &it->second});
    }
    f(col.name(), VectorView{VectorView::Kind::Dense, std::span<const float>(r, col.dim()), nullptr});
  }
  for (; it != own.end(); ++it) {
    f(it->first, VectorView{VectorView::Kind::Stored, {}, &it->second});
  }
}

}  // namespace tesk::engine
