/*
 * Keeps float rows of a fixed dimension per named column, indexed by slot and split into chunks of
 * kChunkSlots rows that grow on demand. A bitset marks which slots hold a row, and present_count_
 * tracks how many bits are set. writable_row only allocates; set and move_row mark presence; clear
 * and truncate unmark it. ColumnStore keeps its columns sorted by name and applies slot clears,
 * moves and truncation to every column, and truncate frees all storage of a column once it has no
 * rows left.
 */
#include "tesk/engine/storage/column_store.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tesk::engine {

// The slot picks a chunk through slot >> kChunkShift. That chunk is grown just far enough to hold
// this slot's row, and new rows are zero-filled, so lower rows in the chunk exist even when their
// presence bit is unset.
float* DenseColumn::writable_row(uint32_t slot) {
  size_t c = slot >> kChunkShift;
  if (chunks_.size() <= c) chunks_.resize(c + 1);
  Chunk& chunk = chunks_[c];
  size_t need = (offset(slot) + 1) * dim_;
  if (chunk.size() < need) {
    if (chunk.capacity() < need) {
      // Geometric growth inside the chunk, capped at its full size, so small
      // collections stay small and large ones never over-allocate.
      size_t full = static_cast<size_t>(kChunkSlots) * dim_;
      // Example: dim 4, capacity 8 floats, need 12 gives reserve(min(full, max(12, 16))) = 16
      // floats, so later rows in the chunk resize without reallocating.
      chunk.reserve(std::min(full, std::max(need, chunk.capacity() * 2)));
    }
    chunk.resize(need, 0.0f);
  }
  return chunk.data() + offset(slot) * dim_;
}

void DenseColumn::set(uint32_t slot, std::span<const float> values) {
  float* dst = writable_row(slot);
  // The copy takes exactly dim_ floats from values, so values must hold at least that many.
  if (dim_ != 0) std::memcpy(dst, values.data(), dim_ * sizeof(float));
  size_t w = slot >> 6;
  if (bits_.size() <= w) bits_.resize(w + 1, 0);
  uint64_t bit = uint64_t{1} << (slot & 63);
  // Only a bit that was unset adds to present_count_, so overwriting a present row leaves the
  // count as it was.
  if ((bits_[w] & bit) == 0) {
    bits_[w] |= bit;
    ++present_count_;
  }
}

void DenseColumn::clear(uint32_t slot) {
  if (!present(slot)) return;
  bits_[slot >> 6] &= ~(uint64_t{1} << (slot & 63));
  --present_count_;
}

void DenseColumn::move_row(uint32_t from, uint32_t to) {
  if (from == to) return;
  // Clearing the target first keeps present_count_ right when it already held a row. If row(from)
  // yields null, the target is left cleared.
  clear(to);
  const float* src = row(from);
  if (!src) return;
  float* dst = writable_row(to);  // to < from: never reallocates from's chunk data
  std::memmove(dst, src, dim_ * sizeof(float));
  // The bit is set directly because clear(to) just unset it. The increment here and clear(from)
  // below cancel out, so only a dropped target row lowers the count.
  bits_[to >> 6] |= uint64_t{1} << (to & 63);
  ++present_count_;
  clear(from);
}

void DenseColumn::truncate(uint32_t slots) {
  for (size_t w = slots >> 6; w < bits_.size(); ++w) {
    // Only the word holding the cut keeps bits, those below slots & 63. For slots = 70, word 1
    // keeps mask (1 << 6) - 1, which is slots 64..69, and every later word keeps nothing.
    uint64_t keep = w == (slots >> 6) ? (uint64_t{1} << (slots & 63)) - 1 : 0;
    present_count_ -= static_cast<size_t>(std::popcount(bits_[w] & ~keep));
    bits_[w] &= keep;
  }
  bits_.resize((static_cast<size_t>(slots) + 63) / 64);
  // This rounds up, so a partial last chunk survives. When the cut falls inside that chunk, the
  // chunk is trimmed below to the rows under the cut.
  size_t chunks = (static_cast<size_t>(slots) + kChunkSlots - 1) >> kChunkShift;
  if (chunks_.size() > chunks) chunks_.resize(chunks);
  if (!chunks_.empty() && (slots & (kChunkSlots - 1)) != 0) {
    Chunk& last = chunks_.back();
    size_t need = offset(slots) * dim_;
    if (last.size() > need) last.resize(need);
  }
  // A column with no rows left drops chunks and bitset entirely, which lowers memory_bytes, since
  // that counts capacities rather than sizes.
  if (present_count_ == 0) {
    chunks_.clear();
    chunks_.shrink_to_fit();
    bits_.clear();
    bits_.shrink_to_fit();
    return;
  }
  for (Chunk& c : chunks_) c.shrink_to_fit();
  chunks_.shrink_to_fit();
  bits_.shrink_to_fit();
}

size_t DenseColumn::memory_bytes() const {
  size_t n = bits_.capacity() * sizeof(uint64_t) + chunks_.capacity() * sizeof(Chunk);
  for (const auto& c : chunks_) n += c.capacity() * sizeof(float);
  return n;
}

DenseColumn* ColumnStore::find(std::string_view name) {
  for (DenseColumn& c : columns_) {
    if (c.name() == name) return &c;
  }
  return nullptr;
}

const DenseColumn* ColumnStore::find(std::string_view name) const {
  // The const overload reuses the mutable lookup and only hands back a const pointer.
  return const_cast<ColumnStore*>(this)->find(name);
}

DenseColumn& ColumnStore::add(std::string name, uint32_t dim) {
  std::string key = name;
  columns_.emplace_back(std::move(name), dim);
  // Sorting can move the new column, so it is looked up again by the saved copy of its name. If
  // two columns share that name, find returns the first one in sorted order.
  sort();
  return *find(key);
}

void ColumnStore::erase(std::string_view name) {
  std::erase_if(columns_, [&](const DenseColumn& c) { return c.name() == name; });
}

void ColumnStore::rename(std::string_view from, std::string to) {
  if (DenseColumn* c = find(from)) {
    c->rename(std::move(to));
    // Renaming changes the sort key, so the order is restored after it.
    sort();
  }
}

void ColumnStore::clear_slot(uint32_t slot) {
  for (DenseColumn& c : columns_) c.clear(slot);
}

void ColumnStore::move_slot(uint32_t from, uint32_t to) {
  for (DenseColumn& c : columns_) c.move_row(from, to);
}

void ColumnStore::truncate(uint32_t slots) {
  for (DenseColumn& c : columns_) c.truncate(slots);
}

void ColumnStore::sort() {
  std::sort(columns_.begin(), columns_.end(),
            [](const DenseColumn& a, const DenseColumn& b) { return a.name() < b.name(); });
}

}  // namespace tesk::engine
