#include "tesk/engine/query/uncovered.h"

#include <algorithm>

#include "tesk/engine/storage/doc_store.h"

namespace tesk::engine {

std::shared_ptr<const std::vector<uint32_t>> UncoveredCache::get(
    const DocStore& docs, const std::string& column, std::shared_ptr<const void> structure,
    const std::function<bool(std::string_view id)>& covered) const {
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (e.column == column && e.structure == structure && e.version == docs.version()) {
        auto slots = e.slots;
        std::rotate(entries_.begin() + i, entries_.begin() + i + 1, entries_.end());
        return slots;
      }
    }
  }
  // Computed outside the lock: two readers may both compute the same set,
  // which is harmless.
  auto slots = std::make_shared<std::vector<uint32_t>>();
  docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    VectorView v = docs.vector_view(slot, column);
    if (!v || v.is_sparse() || covered(d.id)) return;
    slots->push_back(slot);
  });
  std::lock_guard<std::mutex> lk(mu_);
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  entries_.push_back(Entry{column, std::move(structure), docs.version(), slots});
  return slots;
}

void UncoveredCache::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.clear();
}

}  // namespace tesk::engine
