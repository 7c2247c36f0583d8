/*
 * Builds and caches read-only copies of one dense vector column of a DocStore, stored as shared
 * chunks of kChunkSlots rows, each with a present flag per row. get returns the cached copy
 * unchanged when the store has not moved on. If only appended slots and touched slots differ, it
 * extends that copy; otherwise it rebuilds from slot zero. Chunks a refresh does not write stay
 * shared with the earlier copy, and a chunk is duplicated before its first write, so holders of an
 * older copy never see it change.
 */
#include "tesk/engine/storage/dense_rows.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "tesk/engine/storage/doc_store.h"

namespace tesk::engine {

namespace {

// Writes the slot's row: its Dense vector when it has exactly dim elements.
template <typename ChunkT>
void fill_row(ChunkT& chunk, uint32_t r, const DocStore& docs, uint32_t slot,
              const std::string& column, size_t dim) {
  // A row counts as present only for a live slot whose stored vector is Dense with exactly dim
  // elements. Any other slot is flagged absent, and its floats are left as they were.
  const StoredVector* sv = docs.is_live(slot) ? docs.at(slot).vector(column) : nullptr;
  const DenseVec* v = sv ? std::get_if<DenseVec>(sv) : nullptr;
  if (v && v->size() == dim) {
    std::memcpy(chunk.data.data() + static_cast<size_t>(r) * dim, v->data(), dim * sizeof(float));
    chunk.present[r] = 1;
  } else {
    chunk.present[r] = 0;
  }
}

}  // namespace

std::shared_ptr<const DenseRows> DenseRowsCache::get(const DocStore& docs,
                                                     const std::string& column, size_t dim) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const auto& e) { return e->column_ == column && e->dim_ == dim; });
  // The matching entry is taken out and pushed back on return, so entries_ runs from least to most
  // recently used.
  std::shared_ptr<const DenseRows> old;
  if (found != entries_.end()) {
    old = *found;
    entries_.erase(found);
  }

  const std::vector<uint32_t>& touched = docs.touched();
  // The old copy can be carried forward only while generation and touch epoch match and neither
  // the touched list nor the slot count has shrunk.
  const bool follows = old && old->generation_ == docs.generation() &&
                       old->touch_epoch_ == docs.touch_epoch() &&
                       old->touched_applied_ <= touched.size() && old->slots_ <= docs.slot_count();
  // If nothing was touched or appended since, the same shared copy is returned without work.
  if (follows && old->slots_ == docs.slot_count() && old->touched_applied_ == touched.size()) {
    entries_.push_back(old);
    return old;
  }

  auto rows = std::make_shared<DenseRows>();
  rows->column_ = column;
  rows->dim_ = dim;
  size_t first_new = 0;
  // Inherited chunks start unowned and are copied on first write. Chunks created during this
  // refresh are owned from the start.
  std::vector<bool> owned;  // chunks already copied for this refresh
  if (follows) {
    rows->chunks_ = old->chunks_;
    first_new = old->slots_;
    owned.assign(rows->chunks_.size(), false);
  }
  auto writable = [&](uint32_t ci) -> DenseRows::Chunk& {
    if (ci >= rows->chunks_.size()) {
      auto c = std::make_shared<DenseRows::Chunk>();
      c->data.assign(static_cast<size_t>(DenseRows::kChunkSlots) * dim, 0.0f);
      c->present.assign(DenseRows::kChunkSlots, 0);
      rows->chunks_.push_back(std::move(c));
      owned.push_back(true);
    } else if (!owned[ci]) {
      // Copy-on-write: the shared chunk is replaced by a private copy once per refresh, before any
      // row in it changes.
      rows->chunks_[ci] = std::make_shared<DenseRows::Chunk>(*rows->chunks_[ci]);
      owned[ci] = true;
    }
    return *rows->chunks_[ci];
  };

  if (follows) {
    // Slots changed in place since the last refresh.
    for (size_t i = old->touched_applied_; i < touched.size(); ++i) {
      uint32_t slot = touched[i];
      // Slots at or above the old slot count are filled by the append loop anyway, so writing them
      // here would be redundant.
      if (slot >= first_new) continue;  // read below anyway
      fill_row(writable(slot >> DenseRows::kChunkShift), slot & (DenseRows::kChunkSlots - 1), docs,
               slot, column, dim);
    }
  }
  // Example: old slots_ 100 and slot_count 130 fill slots 100..129. writable creates a zeroed
  // chunk whenever a slot falls past the last chunk.
  for (uint32_t slot = static_cast<uint32_t>(first_new); slot < docs.slot_count(); ++slot) {
    fill_row(writable(slot >> DenseRows::kChunkShift), slot & (DenseRows::kChunkSlots - 1), docs,
             slot, column, dim);
  }
  rows->generation_ = docs.generation();
  rows->touch_epoch_ = docs.touch_epoch();
  rows->touched_applied_ = touched.size();
  rows->slots_ = docs.slot_count();

  // The cache holds at most kMaxEntries copies. The least recently used one is evicted first.
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  entries_.push_back(rows);
  return rows;
}

void DenseRowsCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

}  // namespace tesk::engine
