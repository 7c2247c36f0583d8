// Column store: the in-memory home of the Dense vectors of the schema's
// vector columns, one contiguous slot-indexed matrix per column.
//
// A document's Dense vector for a column whose dimension is fixed (> 0) and
// equal to the vector's length lives here, in the row of the document's
// slot, and nowhere else: the stored document does not keep a copy. Every
// other vector (quantized, sparse, a Dense one of another length, a vector
// under a name that is no vector column, and every vector of a column of
// dimension 0) stays in the document's own vector map. For one slot and one
// column, at most one of the two holds a vector.
//
// Rows are laid out in chunks of kChunkSlots slots so that growing a column
// never copies the vectors already stored, and a presence bitmap tells which
// rows hold a vector. Chunks grow geometrically up to their full size, so a
// small collection does not pay for a whole chunk.
//
// The store is written only under the collection's writer lock; readers (the
// scans, and index builds and searches) hold the reader lock, under which
// every const member is safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tesk/engine/storage/huge_pages.h"

namespace tesk::engine {

class DenseColumn {
 public:
  static constexpr uint32_t kChunkShift = 12;  // 4096 slots per chunk
  static constexpr uint32_t kChunkSlots = 1u << kChunkShift;

  DenseColumn(std::string name, uint32_t dim) : name_(std::move(name)), dim_(dim) {}

  const std::string& name() const { return name_; }
  uint32_t dim() const { return dim_; }
  // Number of rows that hold a vector.
  size_t present_count() const { return present_count_; }

  bool present(uint32_t slot) const {
    size_t w = slot >> 6;
    return w < bits_.size() && ((bits_[w] >> (slot & 63)) & 1u) != 0;
  }
  // The row's dim() elements, or nullptr when the slot holds no vector here.
  const float* row(uint32_t slot) const {
    return present(slot) ? chunks_[slot >> kChunkShift].data() + offset(slot) * dim_ : nullptr;
  }
  std::span<const float> row_span(uint32_t slot) const {
    const float* r = row(slot);
    return r ? std::span<const float>(r, dim_) : std::span<const float>();
  }

  // Stores `values` (exactly dim() elements) in the slot's row.
  void set(uint32_t slot, std::span<const float> values);
  void clear(uint32_t slot);
  // Moves the row of `from` to `to` (to <= from), leaving `from` empty; used
  // when the document store closes the gaps of removed documents.
  void move_row(uint32_t from, uint32_t to);
  // Drops every row at or past `slots` and frees storage no row needs.
  void truncate(uint32_t slots);
  void rename(std::string name) { name_ = std::move(name); }
  // Bytes held (capacity), for statistics and tests.
  size_t memory_bytes() const;

 private:
  static size_t offset(uint32_t slot) { return static_cast<size_t>(slot & (kChunkSlots - 1)); }
  float* writable_row(uint32_t slot);

  std::string name_;
  uint32_t dim_;
  size_t present_count_ = 0;
  // Full chunks span huge pages: index searches read rows all over them.
  using Chunk = std::vector<float, HugePageAllocator<float>>;
  std::vector<Chunk> chunks_;  // chunk c: slots [c << kChunkShift, ...)
  std::vector<uint64_t> bits_;
};

// The rows of one column as a reader sees them: dimension, row by slot and
// presence. Cheap to take per query; valid until the next write.
class DenseRowsView {
 public:
  DenseRowsView() = default;
  explicit DenseRowsView(const DenseColumn* column) : column_(column) {}

  explicit operator bool() const { return column_ != nullptr; }
  uint32_t dim() const { return column_ ? column_->dim() : 0; }
  bool present(uint32_t slot) const { return column_ && column_->present(slot); }
  const float* row(uint32_t slot) const { return column_ ? column_->row(slot) : nullptr; }
  size_t present_count() const { return column_ ? column_->present_count() : 0; }

 private:
  const DenseColumn* column_ = nullptr;
};

// The columns, kept in ascending name order (byte-wise), which is also the
// order of a document's vector map.
class ColumnStore {
 public:
  const std::vector<DenseColumn>& columns() const { return columns_; }
  std::vector<DenseColumn>& columns() { return columns_; }

  DenseColumn* find(std::string_view name);
  const DenseColumn* find(std::string_view name) const;
  // Adds an empty column (the name must not exist yet).
  DenseColumn& add(std::string name, uint32_t dim);
  void erase(std::string_view name);
  // Renames a column, keeping the order sorted.
  void rename(std::string_view from, std::string to);

  // Per-slot operations over all columns.
  void clear_slot(uint32_t slot);
  void move_slot(uint32_t from, uint32_t to);
  void truncate(uint32_t slots);

 private:
  void sort();
  std::vector<DenseColumn> columns_;
};

}  // namespace tesk::engine
