// State derived from a collection's documents and one built structure of a
// column (a graph's nodes resolved to slots, the documents an index does not
// cover, ...), computed once per (column, structure, store version) and
// shared by the queries that follow.
//
// A document write does not throw the state away: the collection patches
// every entry that was current before the write, and the entry is then
// current for the store's new version. An entry that missed a change
// (schema operations, quantization, compaction) stays behind and is
// computed again by the next get().
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tesk::engine {

template <class Value>
class DerivedCache {
 public:
  DerivedCache() = default;
  // The entries describe one store: a copied collection starts without any.
  DerivedCache(const DerivedCache&) {}
  DerivedCache& operator=(const DerivedCache&) {
    clear();
    return *this;
  }

  // The value for the column's structure as of the store's `version`: the
  // held one when it is current, else `compute()` (a shared_ptr<Value>),
  // held from then on. `structure` identifies the structure the value was
  // derived from and is kept alive with it. Callers hold the collection's
  // reader lock, so the store does not change meanwhile; several readers may
  // call at once, and two may compute the same value, which is harmless.
  template <class Compute>
  std::shared_ptr<const Value> get(const std::string& column,
                                   std::shared_ptr<const void> structure, uint64_t version,
                                   Compute&& compute) const {
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (e.column == column && e.structure == structure && e.version == version) {
          std::shared_ptr<const Value> value = e.value;
          std::rotate(entries_.begin() + i, entries_.begin() + i + 1, entries_.end());
          return value;
        }
      }
    }
    std::shared_ptr<Value> value = compute();
    std::lock_guard<std::mutex> lk(mu_);
    // An older version of the same column and structure is dead weight.
    std::erase_if(entries_, [&](const Entry& e) {
      return e.column == column && e.structure == structure;
    });
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back(Entry{column, std::move(structure), version, value});
    return value;
  }

  // Keeps the entries current through one document write (callers hold the
  // writer lock): `patch(column, structure, value)` runs on every entry that
  // was current as of `base_version` (the version after the previous
  // maintained change), which is then current as of `new_version`.
  template <class Patch>
  void patch(uint64_t base_version, uint64_t new_version, Patch&& patch) {
    std::lock_guard<std::mutex> lk(mu_);
    for (Entry& e : entries_) {
      if (e.version != base_version) continue;
      patch(e.column, e.structure.get(), *e.value);
      e.version = new_version;
    }
  }

  // Drops what was derived for the column.
  void forget(const std::string& column) {
    std::lock_guard<std::mutex> lk(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.column == column; });
  }

  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::string column;
    std::shared_ptr<const void> structure;
    uint64_t version = 0;
    std::shared_ptr<Value> value;
  };
  // A few columns are queried at a time; each value can be as large as the
  // column's document count.
  static constexpr size_t kMaxEntries = 4;

  mutable std::mutex mu_;
  mutable std::vector<Entry> entries_;  // most recently used last
};

}  // namespace tesk::engine
