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
  entries_.push_back(Entry{column, std::move(structure), docs.version(), covered, slots});
  return slots;
}

void UncoveredCache::on_insert(const DocStore& docs, uint32_t slot, const std::string& id,
                               uint64_t base_version) {
  std::lock_guard<std::mutex> lk(mu_);
  for (Entry& e : entries_) {
    if (e.version != base_version) continue;
    VectorView v = docs.vector_view(slot, e.column);
    if (v && !v.is_sparse() && !e.covered(id)) {
      auto it = std::lower_bound(e.slots->begin(), e.slots->end(), slot);
      if (it == e.slots->end() || *it != slot) e.slots->insert(it, slot);
    }
    e.version = docs.version();
  }
}

void UncoveredCache::on_remove(const DocStore& docs, uint32_t slot, uint64_t base_version) {
  std::lock_guard<std::mutex> lk(mu_);
  for (Entry& e : entries_) {
    if (e.version != base_version) continue;
    auto it = std::lower_bound(e.slots->begin(), e.slots->end(), slot);
    if (it != e.slots->end() && *it == slot) e.slots->erase(it);
    e.version = docs.version();
  }
}

void UncoveredCache::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.clear();
}

}  // namespace tesk::engine
