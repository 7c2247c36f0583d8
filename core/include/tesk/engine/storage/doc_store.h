// Documents in storage order, with an id index.
//
// Documents live in slots; removing one leaves a tombstone so that no other
// slot moves, and the store compacts itself (keeping storage order) once the
// tombstones outnumber the live documents. The id index maps each id to its
// first live slot, and a per-slot link chains later slots holding the same id
// in ascending order — ids are not unique, lookups act on the first document
// with an id, "later wins" readers on the last, and delete on all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tesk/engine/storage/dense_rows.h"
#include "tesk/model.h"

namespace tesk::engine {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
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
  const Doc& at(uint32_t slot) const { return slots_[slot]; }
  // In-place change of a live document; its id must not change.
  Doc& mutable_at(uint32_t slot) {
    touch(slot);
    return slots_[slot];
  }
  uint64_t generation() const { return generation_; }

  // Slots whose document was replaced or handed out for change since the
  // last renumbering, in order, so that per-slot derived data can re-read
  // just those. The log restarts (touch_epoch() changes) when it grows past
  // the number of slots; readers then rebuild.
  const std::vector<uint32_t>& touched() const { return touched_; }
  uint64_t touch_epoch() const { return touch_epoch_; }

  // Per-column contiguous copies of the Dense vectors, for scans.
  const DenseRowsCache& dense_rows() const { return dense_rows_; }

  uint32_t first_slot(std::string_view id) const;
  uint32_t next_slot_same_id(uint32_t slot) const { return next_[slot]; }
  uint32_t last_slot(std::string_view id) const;
  const Doc* first(std::string_view id) const {
    uint32_t s = first_slot(id);
    return s == kNone ? nullptr : &slots_[s];
  }

  uint32_t append(Doc doc);
  // Replaces the document in a live slot with one of the same id.
  void replace(uint32_t slot, Doc doc) {
    touch(slot);
    slots_[slot] = std::move(doc);
  }
  // Removes every document whose id is listed; calls on_remove(doc) for each
  // in storage order before any goes. Returns how many were removed.
  size_t remove_ids(const std::vector<std::string>& ids,
                    const std::function<void(const Doc&)>& on_remove);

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

  // Moves all live documents out in storage order; the store becomes empty.
  std::vector<Doc> take_all();
  // Replaces the whole content (storage order = vector order).
  void assign(std::vector<Doc> docs);
  void clear() { assign({}); }

 private:
  void compact_if_sparse();
  void rebuild_index();
  void touch(uint32_t slot);

  std::vector<Doc> slots_;
  std::vector<uint8_t> live_;
  std::vector<uint32_t> next_;  // next slot with the same id, or kNone
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> first_;
  size_t live_count_ = 0;
  uint64_t generation_ = 0;
  std::vector<uint32_t> touched_;
  uint64_t touch_epoch_ = 0;
  DenseRowsCache dense_rows_;
};

}  // namespace tesk::engine
