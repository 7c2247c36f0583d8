// Dense rows: the 32-bit float vectors of one column laid out slot by slot
// in contiguous memory, so that a linear scan streams through the vectors
// alone instead of visiting every document (its header, its vector map node
// and then the element buffer — three times the memory traffic).
//
// The rows are derived from the document store and never written to disk.
// They are built on the first scan of a column and then kept in step with the
// store lazily: slots appended since are added, slots changed in place are
// re-read, and a renumbering of the slots (compaction, reload) rebuilds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tesk::engine {

class DocStore;

class DenseRows {
 public:
  static constexpr uint32_t kChunkShift = 12;  // 4096 slots per chunk
  static constexpr uint32_t kChunkSlots = 1u << kChunkShift;

  size_t dim() const { return dim_; }
  // The elements of the slot's vector, or nullptr when the slot's document
  // has no Dense vector of exactly dim() elements in the column (no vector,
  // another length, a quantized or sparse one, or a removed document).
  const float* row(uint32_t slot) const {
    const Chunk& c = *chunks_[slot >> kChunkShift];
    uint32_t r = slot & (kChunkSlots - 1);
    return c.present[r] ? c.data.data() + static_cast<size_t>(r) * dim_ : nullptr;
  }

 private:
  friend class DenseRowsCache;
  // Chunks are shared between successive versions of the rows and never
  // changed once published; a refresh copies the chunks it writes to.
  struct Chunk {
    std::vector<float> data;
    std::vector<uint8_t> present;
  };

  std::string column_;
  size_t dim_ = 0;
  // The store state the rows reflect.
  uint64_t generation_ = 0;
  uint64_t touch_epoch_ = 0;
  size_t touched_applied_ = 0;
  uint32_t slots_ = 0;
  std::vector<std::shared_ptr<Chunk>> chunks_;
};

// The rows of the columns a store has been scanned on. Safe to use from
// several readers at once (callers hold the collection's reader lock, so the
// store does not change meanwhile); the rows handed out stay valid while the
// caller holds them.
class DenseRowsCache {
 public:
  DenseRowsCache() = default;
  // The rows describe one store: a copy of the store starts without any.
  DenseRowsCache(const DenseRowsCache&) {}
  DenseRowsCache& operator=(const DenseRowsCache&) {
    clear();
    return *this;
  }

  // The up-to-date rows of the column's vectors of `dim` elements.
  std::shared_ptr<const DenseRows> get(const DocStore& docs, const std::string& column,
                                       size_t dim) const;
  void clear();

 private:
  // Rows kept for this many (column, dim) pairs; the least recently used
  // goes first.
  static constexpr size_t kMaxEntries = 4;

  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<const DenseRows>> entries_;  // most recent last
};

}  // namespace tesk::engine
