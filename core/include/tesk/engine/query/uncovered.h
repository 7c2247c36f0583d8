// Documents a built index structure does not cover.
//
// A graph or an IVF index is built over the documents present at build
// time. Documents written afterwards (or whose id the structure never
// listed) are invisible to its search, so they join the candidates after
// the index's own: without that, a document inserted after create_index
// could never be found through the index.
//
// The set depends only on the structure and the documents, not on the
// query, so it is computed once per (structure, store content) and shared by
// the queries that follow until the next write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/engine/query/derived_cache.h"

namespace tesk::engine {

class DocStore;

class UncoveredCache {
 public:
  // Ascending live slots that hold a dense vector (in any encoding) in
  // `column` and whose id `covered` does not accept. `structure` identifies
  // the index structure `covered` consults (kept alive by the cache).
  // Callers hold the collection's reader lock.
  std::shared_ptr<const std::vector<uint32_t>> get(
      const DocStore& docs, const std::string& column, std::shared_ptr<const void> structure,
      const std::function<bool(std::string_view id)>& covered) const;
  void clear() { cache_.clear(); }

  // Keeps the sets current through one document write (see DerivedCache).
  void on_insert(const DocStore& docs, uint32_t slot, const std::string& id,
                 uint64_t base_version);
  void on_remove(const DocStore& docs, uint32_t slot, uint64_t base_version);

 private:
  struct Set {
    std::function<bool(std::string_view id)> covered;
    std::vector<uint32_t> slots;
  };
  DerivedCache<Set> cache_;
};

}  // namespace tesk::engine
