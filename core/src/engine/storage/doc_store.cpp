/*
 * Holds a collection's documents in slots. A Dense vector whose length matches a column's
 * dimension lives in the ColumnStore, and every other vector stays in its Doc. Several slots may
 * share an id: IdIndex, an open-addressing table with linear probing, maps each id to its first
 * slot, and next_ links the later slots into a chain. Removed slots stay as dead entries in live_
 * until compact_if_sparse, retain_in_order or assign renumbers them, and rebuild_index then
 * rebuilds the chains and raises generation_. Mutators bump the version and mostly record touched
 * slots, so derived caches can tell what changed.
 */
#include "tesk/engine/storage/doc_store.h"

#include <algorithm>
#include <atomic>
#include <bit>

namespace tesk::engine {

// A single counter shared by every store in the process. fetch_add returns the previous value, so
// the first call yields 1, and relaxed ordering only guarantees that the values are distinct.
uint64_t DocStore::next_version() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// undo_.saved must be non-null on entry. It is cleared before the copy is taken, so the snapshot
// is made only once and the copy itself carries no pending save.
void DocStore::save_for_undo() {
  std::optional<DocStore>* saved = undo_.saved;
  undo_.saved = nullptr;  // once: the copy holds the store before the first change
  saved->emplace(*this);
}

// ---------------------------------------------------------------- IdIndex

uint64_t IdIndex::hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The mask requires a power-of-two bucket count. The walk starts at the tag's home bucket and
// checks the tag before comparing strings. It stops at the matching entry or at the first empty
// bucket, which is where an insert goes, and it always ends because the 3/4 load limit guarantees
// an empty bucket.
size_t IdIndex::probe(std::string_view id, uint32_t tag, const std::vector<Doc>& docs) const {
  const size_t mask = buckets_.size() - 1;
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    const Bucket& b = buckets_[i];
    if (b.slot == kNone || (b.tag == tag && docs[b.slot].id == id)) return i;
  }
}

// This runs in two rounds. Called with null docs, it prefetches the home bucket. Called with docs,
// it reads that bucket, ideally already cached, and prefetches the document it points to. Only the
// home bucket is used, so ids that were displaced by probing get no document prefetch.
void IdIndex::prefetch(std::string_view id, const std::vector<Doc>* docs) const {
  if (count_ == 0) return;
  auto tag = static_cast<uint32_t>(hash(id));
  const Bucket& b = buckets_[tag & (buckets_.size() - 1)];
  if (docs == nullptr) {
    __builtin_prefetch(&b);
  } else if (b.slot != kNone && b.slot < docs->size()) {
    __builtin_prefetch(&(*docs)[b.slot]);
  }
}

uint32_t IdIndex::find(std::string_view id, const std::vector<Doc>& docs) const {
  // A zero count also covers a table that was never allocated, where size() - 1 would not be a
  // usable mask.
  if (count_ == 0) return kNone;
  auto tag = static_cast<uint32_t>(hash(id));
  return buckets_[probe(id, tag, docs)].slot;
}

void IdIndex::grow() {
  std::vector<Bucket> old = std::move(buckets_);
  // Doubles the table, to at least 16 buckets. Entries are placed by their stored tags, so no id
  // is rehashed and no document is read. Ids in the old table are distinct, so no comparison is
  // needed.
  buckets_.assign(std::max<size_t>(16, old.size() * 2), Bucket{0, kNone});
  const size_t mask = buckets_.size() - 1;
  for (const Bucket& b : old) {
    if (b.slot == kNone) continue;
    size_t i = b.tag & mask;
    while (buckets_[i].slot != kNone) i = (i + 1) & mask;
    buckets_[i] = b;
  }
}

uint32_t IdIndex::insert(std::string_view id, uint32_t slot, const std::vector<Doc>& docs) {
  // Load factor at most 3/4.
  if ((count_ + 1) * 4 > buckets_.size() * 3) grow();
  auto tag = static_cast<uint32_t>(hash(id));
  Bucket& b = buckets_[probe(id, tag, docs)];
  // If the id is already indexed, nothing is added and its first slot is returned, so the caller
  // can chain the new slot behind it.
  if (b.slot != kNone) return b.slot;
  b = Bucket{tag, slot};
  ++count_;
  return slot;
}

void IdIndex::reassign(std::string_view id, uint32_t slot, const std::vector<Doc>& docs) {
  auto tag = static_cast<uint32_t>(hash(id));
  // Only the bucket's slot changes. The id is the same, so its tag and probe position stay valid.
  buckets_[probe(id, tag, docs)].slot = slot;
}

uint32_t IdIndex::erase(std::string_view id, const std::vector<Doc>& docs) {
  if (count_ == 0) return kNone;
  auto tag = static_cast<uint32_t>(hash(id));
  size_t i = probe(id, tag, docs);
  uint32_t slot = buckets_[i].slot;
  if (slot == kNone) return kNone;
  // Backward-shift deletion: pull later members of the probe run into the
  // hole when their home bucket lies at or before it (cyclically), so no
  // lookup ever stops early at a hole.
  const size_t mask = buckets_.size() - 1;
  for (size_t j = (i + 1) & mask; buckets_[j].slot != kNone; j = (j + 1) & mask) {
    size_t home = buckets_[j].tag & mask;
    // The entry at j may fill the hole at i unless its home lies cyclically in (i, j]. Example
    // with mask 15, i = 14 and j = 1: home 15 is in that range and stays put, while home 14 moves
    // into the hole.
    bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      buckets_[i] = buckets_[j];
      i = j;
    }
  }
  // The final hole, wherever the shifting left it, becomes empty.
  buckets_[i] = Bucket{0, kNone};
  --count_;
  return slot;
}

void IdIndex::clear_and_reserve(size_t n) {
  // Sizes the table for n ids within the 3/4 load limit, with at least 16 buckets, rounded up to a
  // power of two. Example: n = 100 gives 134, which rounds up to 256.
  size_t want = std::bit_ceil(std::max<size_t>(16, n + n / 3 + 1));
  buckets_.assign(want, Bucket{0, kNone});
  buckets_.shrink_to_fit();
  count_ = 0;
}

// ---------------------------------------------------------------- vectors

void DocStore::set_vector_columns(const CollectionSchema& schema) {
  // Columns whose name and dimension both survive are kept. The rows of every other column are
  // copied back into their documents, replacing any own vector of that name, before the column is
  // erased. Each new schema vector with a nonzero dimension then gets a column, which pulls in
  // matching vectors the documents already hold.
  bump_version();
  touch_all();
  // Columns that go (or change dimension) hand their rows back first.
  std::vector<std::string> gone;
  for (const DenseColumn& col : columns_.columns()) {
    bool kept = false;
    for (const VectorSchema& v : schema.vectors) {
      if (v.name == col.name() && v.dimension == col.dim()) kept = true;
    }
    if (kept) continue;
    gone.push_back(col.name());
    for (uint32_t s = 0; s < slots_.size(); ++s) {
      if (const float* r = col.row(s)) {
        slots_[s].vectors.insert_or_assign(col.name(), DenseVec(r, r + col.dim()));
      }
    }
  }
  for (const std::string& name : gone) columns_.erase(name);
  for (const VectorSchema& v : schema.vectors) {
    // A dimension of 0 never gets a column, and an existing column of that name is left as it is.
    if (v.dimension == 0 || columns_.find(v.name)) continue;
    absorb_column(columns_.add(v.name, v.dimension));
  }
}

// Moves each live document's Dense vector of exactly the column's dimension into the column.
// Vectors of another size or stored kind stay with the document.
void DocStore::absorb_column(DenseColumn& column) {
  for (uint32_t s = 0; s < slots_.size(); ++s) {
    if (!live_[s]) continue;
    auto& own = slots_[s].vectors;
    auto it = own.find(column.name());
    if (it == own.end()) continue;
    const DenseVec* v = std::get_if<DenseVec>(&it->second);
    if (!v || v->size() != column.dim()) continue;
    column.set(s, *v);
    own.erase(it);
  }
}

// The Doc is changed in place, so only the vectors that no column took remain in it when it is
// stored.
void DocStore::absorb_vectors(uint32_t slot, Doc& doc) {
  if (doc.vectors.empty()) return;
  for (DenseColumn& col : columns_.columns()) {
    auto it = doc.vectors.find(col.name());
    if (it == doc.vectors.end()) continue;
    const DenseVec* v = std::get_if<DenseVec>(&it->second);
    if (!v || v->size() != col.dim()) continue;
    col.set(slot, *v);
    doc.vectors.erase(it);
  }
}

// A column row takes precedence over any own vector. The view points at the column's chunk or at
// the document's map entry, not at a copy, and its stored pointer is null for column rows.
VectorView DocStore::vector_view(uint32_t slot, const std::string& column) const {
  if (const DenseColumn* col = columns_.find(column)) {
    if (const float* r = col->row(slot)) {
      return VectorView{VectorView::Kind::Dense, std::span<const float>(r, col->dim()), nullptr};
    }
  }
  const auto& own = slots_[slot].vectors;
  auto it = own.find(column);
  if (it == own.end()) return {};
  if (const DenseVec* d = std::get_if<DenseVec>(&it->second)) {
    return VectorView{VectorView::Kind::Dense, std::span<const float>(*d), &it->second};
  }
  return VectorView{VectorView::Kind::Stored, {}, &it->second};
}

std::optional<std::span<const float>> DocStore::dense_f32(uint32_t slot, const std::string& column,
                                                          std::vector<float>& scratch) const {
  VectorView v = vector_view(slot, column);
  if (v.kind == VectorView::Kind::Dense) return v.dense;
  if (v.kind == VectorView::Kind::None) return std::nullopt;
  // Non-dense stored vectors are decoded by decode_dense_view, which is given the caller's scratch
  // buffer.
  return decode_dense_view(*v.stored, scratch);
}

bool DocStore::has_vector(uint32_t slot, const std::string& column) const {
  return vector_view(slot, column).kind != VectorView::Kind::None;
}

// A Dense vector of the column's dimension goes into the column and drops any own copy. Anything
// else clears the column row and stays with the document, so a slot never holds both.
void DocStore::set_vector(uint32_t slot, const std::string& column, StoredVector v) {
  bump_version();
  touch(slot);
  auto& own = slots_[slot].vectors;
  if (DenseColumn* col = columns_.find(column)) {
    const DenseVec* d = std::get_if<DenseVec>(&v);
    if (d && d->size() == col->dim()) {
      col->set(slot, *d);
      own.erase(column);
      return;
    }
    col->clear(slot);
  }
  own.insert_or_assign(column, std::move(v));
}

// Reports true when either a column row or an own vector existed under that name.
bool DocStore::erase_vector(uint32_t slot, const std::string& column) {
  bump_version();
  touch(slot);
  bool had = false;
  if (DenseColumn* col = columns_.find(column)) {
    had = col->present(slot);
    col->clear(slot);
  }
  auto& own = slots_[slot].vectors;
  auto it = own.find(column);
  if (it != own.end()) {
    own.erase(it);
    had = true;
  }
  return had;
}

void DocStore::rename_vector(const std::string& from, const std::string& to) {
  bump_version();
  touch_all();
  // A column already filed under the target name (possible only when the
  // schema was changed behind the store's back) goes back to the documents.
  if (DenseColumn* stale = columns_.find(to)) {
    for (uint32_t s = 0; s < slots_.size(); ++s) {
      if (const float* r = stale->row(s)) {
        slots_[s].vectors.insert_or_assign(to, DenseVec(r, r + stale->dim()));
      }
    }
    columns_.erase(to);
  }
  DenseColumn* col = columns_.find(from);
  for (uint32_t s = 0; s < slots_.size(); ++s) {
    if (!live_[s]) continue;
    auto& own = slots_[s].vectors;
    // This slot's row moves when the column is renamed below, so an own vector already under the
    // target name is dropped in its favour.
    if (col && col->present(s)) {
      own.erase(to);  // the moved vector replaces it
      continue;
    }
    auto it = own.find(from);
    if (it == own.end()) continue;
    StoredVector v = std::move(it->second);
    own.erase(it);
    // An own vector under the target name is overwritten by the renamed one.
    own.insert_or_assign(to, std::move(v));
  }
  if (col) {
    columns_.rename(from, to);
    // Documents that kept their own vector under the new name hand it over
    // when it fits.
    absorb_column(*columns_.find(to));
  }
}

// The column is erased without copying its rows back, so the dense vectors under that name are
// discarded.
void DocStore::drop_vector(const std::string& name) {
  bump_version();
  touch_all();
  columns_.erase(name);
  for (uint32_t s = 0; s < slots_.size(); ++s) {
    if (!live_[s]) continue;
    auto& own = slots_[s].vectors;
    auto it = own.find(name);
    if (it != own.end()) own.erase(it);
  }
}

void DocStore::release_empty_rows() {
  for (DenseColumn& col : columns_.columns()) {
    // truncate(0) on a column with no rows frees its chunk and bitset storage.
    if (col.present_count() == 0) col.truncate(0);
  }
}

// Without vectors, only id, score and fields are copied. With vectors, the stored Doc is copied
// whole and column rows are added, and emplace leaves any own vector of the same name as it was.
Doc DocStore::materialize(uint32_t slot, bool with_vectors) const {
  const Doc& stored = slots_[slot];
  if (!with_vectors) {
    Doc out;
    out.id = stored.id;
    out.score = stored.score;
    out.fields = stored.fields;
    return out;
  }
  Doc out = stored;
  for (const DenseColumn& col : columns_.columns()) {
    if (const float* r = col.row(slot)) {
      out.vectors.emplace(col.name(), DenseVec(r, r + col.dim()));
    }
  }
  return out;
}

// ---------------------------------------------------------------- ids

uint32_t DocStore::last_slot(std::string_view id) const {
  // Follows next_ from the first slot to the end of the chain, in time linear in the number of
  // slots sharing the id.
  uint32_t s = first_slot(id);
  if (s == kNone) return kNone;
  while (next_[s] != kNone) s = next_[s];
  return s;
}

void DocStore::last_slots(std::span<const std::string_view> ids, std::span<uint32_t> out) const {
  // The lookups are staged so memory loads overlap: first the buckets of every id, then their
  // documents, then the chain heads with their next_ entries. The chains are walked only after
  // that. out must have room for ids.size() slots.
  for (std::string_view id : ids) ids_.prefetch(id, nullptr);
  for (std::string_view id : ids) ids_.prefetch(id, &slots_);
  for (size_t i = 0; i < ids.size(); ++i) {
    uint32_t s = first_slot(ids[i]);
    out[i] = s;
    if (s != kNone) __builtin_prefetch(&next_[s]);
  }
  for (uint32_t& s : out) {
    if (s == kNone) continue;
    while (next_[s] != kNone) s = next_[s];
  }
}

void DocStore::prefetch_fields(std::span<const uint32_t> slots) const {
  // Each round reads what the one before started loading.
  for (uint32_t s : slots) {
    // The first round loads each slot's field storage, which the later rounds read.
    if (const auto* e = slots_[s].fields.begin()) __builtin_prefetch(e);
  }
  for (uint32_t s : slots) {
    for (const auto& [name, value] : slots_[s].fields) {
      if (const std::string* text = value.get_ptr<const std::string*>()) __builtin_prefetch(text);
    }
  }
  for (uint32_t s : slots) {
    for (const auto& [name, value] : slots_[s].fields) {
      const std::string* text = value.get_ptr<const std::string*>();
      if (text == nullptr) continue;
      const char* p = text->data();
      // Prefetches at most 512 bytes of each string, one 64-byte line at a time, so at most 8
      // prefetches per field.
      const size_t n = std::min<size_t>(text->size(), 512);
      for (size_t off = 0; off < n; off += 64) __builtin_prefetch(p + off);
    }
  }
}

// ---------------------------------------------------------------- writes

uint32_t DocStore::append(Doc doc) {
  bump_version();
  // Vectors are absorbed before the Doc moves in. The Doc is pushed before ids_.insert because the
  // index compares ids through slots_.
  auto slot = static_cast<uint32_t>(slots_.size());
  absorb_vectors(slot, doc);
  slots_.push_back(std::move(doc));
  live_.push_back(1);
  next_.push_back(kNone);
  // Each append gets a stamp higher than every earlier one, which marks the slot as changed.
  slot_stamp_.push_back(++stamp_);
  uint32_t first = ids_.insert(slots_.back().id, slot, slots_);
  // The id already exists, so the new slot is linked at the tail of that id's chain.
  if (first != slot) {
    uint32_t s = first;
    while (next_[s] != kNone) s = next_[s];
    next_[s] = slot;
  }
  ++live_count_;
  return slot;
}

void DocStore::drop_appended(uint32_t first) {
  bump_version();
  const auto end = static_cast<uint32_t>(slots_.size());
  if (first >= end) return;
  // Last first: each slot is then the last of its id's chain.
  for (uint32_t s = end; s-- > first;) {
    const std::string& id = slots_[s].id;
    uint32_t head = ids_.find(id, slots_);
    if (head == s) {
      ids_.erase(id, slots_);
    } else {
      uint32_t p = head;
      while (next_[p] != s) p = next_[p];
      next_[p] = kNone;
    }
    columns_.clear_slot(s);
  }
  live_count_ -= end - first;
  slots_.resize(first);
  live_.resize(first);
  next_.resize(first);
  slot_stamp_.resize(first);
}

void DocStore::replace(uint32_t slot, Doc doc) {
  bump_version();
  touch(slot);
  columns_.clear_slot(slot);
  absorb_vectors(slot, doc);
  slots_[slot] = std::move(doc);
}

size_t DocStore::remove_ids(const std::vector<std::string>& ids,
                            const std::function<void(uint32_t, const Doc&)>& on_remove) {
  bump_version();
  std::vector<uint32_t> doomed;
  for (const std::string& id : ids) {
    uint32_t first = ids_.find(id, slots_);
    if (first == kNone) continue;
    for (uint32_t s = first; s != kNone; s = next_[s]) doomed.push_back(s);
    ids_.erase(id, slots_);  // also makes a repeated id in `ids` a no-op
  }
  // Sorting makes the callback and the clearing run in slot order, whatever order the ids were
  // given in.
  std::sort(doomed.begin(), doomed.end());
  if (on_remove) {
    for (uint32_t s : doomed) on_remove(s, slots_[s]);
  }
  for (uint32_t s : doomed) {
    columns_.clear_slot(s);
    slots_[s] = Doc{};
    live_[s] = 0;
    touch(s);
    next_[s] = kNone;
  }
  live_count_ -= doomed.size();
  compact_if_sparse();
  return doomed.size();
}

std::vector<const Doc*> DocStore::live_docs() const {
  std::vector<const Doc*> out;
  out.reserve(live_count_);
  for_each([&](const Doc& d) { out.push_back(&d); });
  return out;
}

std::vector<Doc> DocStore::take_all() {
  bump_version();  // before the documents are moved out
  std::vector<Doc> out;
  out.reserve(live_count_);
  for (uint32_t s = 0; s < slots_.size(); ++s) {
    if (!live_[s]) continue;
    // Column rows are copied back into each document before it moves out, so the returned
    // documents carry all their vectors. assign({}) then empties the store.
    for (const DenseColumn& col : columns_.columns()) {
      if (const float* r = col.row(s)) {
        slots_[s].vectors.emplace(col.name(), DenseVec(r, r + col.dim()));
      }
    }
    out.push_back(std::move(slots_[s]));
  }
  assign({});
  return out;
}

void DocStore::assign(std::vector<Doc> docs) {
  bump_version();
  // Every given document becomes a live slot. Columns are emptied and refilled from the documents'
  // vectors, and rebuild_index renumbers the store.
  slots_ = std::move(docs);
  live_.assign(slots_.size(), 1);
  live_count_ = slots_.size();
  columns_.truncate(0);
  for (uint32_t s = 0; s < slots_.size(); ++s) absorb_vectors(s, slots_[s]);
  rebuild_index();
}

void DocStore::retain_in_order(const std::vector<uint32_t>& order) {
  bump_version();
  // Documents move out in the new order; rows follow through a copy of the
  // columns, since the new order may read a slot after writing it.
  std::vector<Doc> kept;
  kept.reserve(order.size());
  ColumnStore moved;
  for (const DenseColumn& col : columns_.columns()) moved.add(col.name(), col.dim());
  // Document i of the new store comes from slot order[i]. Each entry must be a valid slot index.
  for (uint32_t i = 0; i < order.size(); ++i) {
    uint32_t s = order[i];
    kept.push_back(std::move(slots_[s]));
    for (const DenseColumn& col : columns_.columns()) {
      if (const float* r = col.row(s)) {
        moved.find(col.name())->set(i, std::span<const float>(r, col.dim()));
      }
    }
  }
  slots_ = std::move(kept);
  // The new column store holds the same columns, with rows placed at their new positions.
  columns_ = std::move(moved);
  live_.assign(slots_.size(), 1);
  live_count_ = slots_.size();
  rebuild_index();
}

void DocStore::compact_if_sparse() {
  size_t dead = slots_.size() - live_count_;
  // Compaction waits until there are at least 1024 dead slots and no fewer dead than live.
  // Example: 1000 live and 1200 dead compacts; 1500 live and 1200 dead does not.
  if (dead < 1024 || dead < live_count_) return;
  // Live documents and their rows slide down over the gaps, in order; a row
  // only ever moves to a lower slot, so this is done in place.
  uint32_t to = 0;
  for (uint32_t s = 0; s < slots_.size(); ++s) {
    if (!live_[s]) continue;
    if (s != to) {
      slots_[to] = std::move(slots_[s]);
      // Each live slot's rows follow its document to the lower slot. Dead slots had their rows
      // cleared on removal, so the target holds nothing to lose.
      columns_.move_slot(s, to);
    }
    ++to;
  }
  slots_.resize(to);
  slots_.shrink_to_fit();
  columns_.truncate(to);
  // live_count_ needs no change, because exactly the live slots were kept.
  live_.assign(slots_.size(), 1);
  live_.shrink_to_fit();
  rebuild_index();
}

void DocStore::rebuild_index() {
  // Slots are renumbered: per-slot data derived elsewhere no longer applies.
  ++generation_;
  bump_version();
  ids_.clear_and_reserve(live_count_);
  next_.assign(slots_.size(), kNone);
  // Every slot shares one new stamp higher than any before, so every slot counts as changed.
  slot_stamp_.assign(slots_.size(), ++stamp_);
  slot_stamp_.shrink_to_fit();
  next_.shrink_to_fit();
  // Walk backwards so each chain is built front-to-back in one pass.
  for (uint32_t s = static_cast<uint32_t>(slots_.size()); s-- > 0;) {
    if (!live_[s]) continue;
    uint32_t first = ids_.insert(slots_[s].id, s, slots_);
    if (first != s) {
      next_[s] = first;
      ids_.reassign(slots_[s].id, s, slots_);
    }
  }
}

size_t DocStore::index_memory_bytes() const {
  // This sums capacities, not sizes, and counts only sizeof(Doc) per slot, not the memory each
  // document owns.
  size_t n = live_.capacity() + next_.capacity() * sizeof(uint32_t) +
             slot_stamp_.capacity() * sizeof(uint64_t) + ids_.memory_bytes() +
             slots_.capacity() * sizeof(Doc);
  for (const DenseColumn& col : columns_.columns()) n += col.memory_bytes();
  return n;
}

}  // namespace tesk::engine
