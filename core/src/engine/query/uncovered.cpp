/*
 * Keeps, per column, a sorted list of slots whose vector is dense and for which the covered
 * predicate returns false. get builds the list lazily through cache_, keyed by column, structure
 * and the doc store's version. on_insert and on_remove patch the cached sets from base_version to
 * the store's new version instead of rebuilding them.
 */
#include "tesk/engine/query/uncovered.h"

#include <algorithm>

#include "tesk/engine/storage/doc_store.h"

namespace tesk::engine {

std::shared_ptr<const std::vector<uint32_t>> UncoveredCache::get(
    const DocStore& docs, const std::string& column, std::shared_ptr<const void> structure,
    const std::function<bool(std::string_view id)>& covered) const {
  // The builder runs only when cache_ has no entry for this key.
  std::shared_ptr<const Set> set =
      cache_.get(column, std::move(structure), docs.version(), [&] {
        auto out = std::make_shared<Set>();
        // The predicate is stored with the set so that later patches apply the same rule.
        out->covered = covered;
        docs.for_each_slot([&](uint32_t slot, const Doc& d) {
          VectorView v = docs.vector_view(slot, column);
          if (!v || v.is_sparse() || covered(d.id)) return;
          out->slots.push_back(slot);
        });
        return out;
      });
  // This aliasing pointer shares ownership of the whole Set, so the slot list stays alive for as
  // long as the caller holds it.
  return std::shared_ptr<const std::vector<uint32_t>>(set, &set->slots);
}

void UncoveredCache::on_insert(const DocStore& docs, uint32_t slot, const std::string& id,
                               uint64_t base_version) {
  cache_.patch(base_version, docs.version(), [&](const std::string& column, const void*, Set& set) {
    VectorView v = docs.vector_view(slot, column);
    if (v && !v.is_sparse() && !set.covered(id)) {
      // A binary search keeps the list sorted and skips a slot that is already present.
      auto it = std::lower_bound(set.slots.begin(), set.slots.end(), slot);
      if (it == set.slots.end() || *it != slot) set.slots.insert(it, slot);
    }
  });
}

void UncoveredCache::on_remove(const DocStore& docs, uint32_t slot, uint64_t base_version) {
  cache_.patch(base_version, docs.version(), [&](const std::string&, const void*, Set& set) {
    // The slot is erased only if it is present; the list stays sorted.
    auto it = std::lower_bound(set.slots.begin(), set.slots.end(), slot);
    if (it != set.slots.end() && *it == slot) set.slots.erase(it);
  });
}

}  // namespace tesk::engine
