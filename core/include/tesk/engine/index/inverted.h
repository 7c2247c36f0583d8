// Inverted scalar index: for each distinct value of a column, the ids of the
// documents holding it (what inverted_indexes.json records), and the slots
// of the live documents holding it (what queries use).
//
// The two views are kept apart on purpose. The file's id lists follow the
// file's own rules — a build files every document, so an id shared by two
// documents appears twice; a later write files an id only when it is absent
// and unfiles one occurrence — and those lists can lose an id that another
// document still holds. Queries therefore never read them: they read the
// slot lists, which always hold exactly the live documents with the value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "tesk/engine/storage/doc_store.h"
#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk::engine {

// Key under which a value is filed: a type tag (U+0000 null, U+0001 bool,
// U+0002 number, U+0003 string) and the value's text; arrays and objects are
// their compact JSON text without a tag.
std::string value_key(const Json& v);

// Total order: null < booleans < numbers < strings (arrays and objects rank
// equal to strings and to each other); numbers by their double value.
struct OrdValueLess {
  bool operator()(const Json& a, const Json& b) const;
};

// The ids filed under one value. A list as built or read is kept verbatim
// (ascending after a build) until the first write touches it; from then on
// it is a count per id, so a write costs a hash lookup instead of shifting a
// long sorted list, and the ascending order is produced only when the list
// is written out. Counts reproduce the sorted list exactly: inserting adds
// an id only when absent, removing drops one occurrence.
class IdList {
 public:
  IdList() = default;
  explicit IdList(std::vector<std::string> ids) : list_(std::move(ids)) {}

  void insert(const std::string& id);
  void remove(const std::string& id);
  // The ids in file order (ascending once written to; verbatim before).
  std::vector<std::string> ids() const;
  // Visits the ids in file order without copying them.
  template <typename F>
  void for_each_id(F&& f) const;
  bool empty() const { return counted_ ? counts_.empty() : list_.empty(); }

 private:
  void to_counts();

  std::vector<std::string> list_;                     // while !counted_
  std::unordered_map<std::string, uint32_t> counts_;  // once counted_
  bool counted_ = false;
};

template <typename F>
void IdList::for_each_id(F&& f) const {
  if (!counted_) {
    for (const std::string& id : list_) f(id);
    return;
  }
  std::vector<const std::pair<const std::string, uint32_t>*> entries;
  entries.reserve(counts_.size());
  for (const auto& e : counts_) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* e : entries) {
    for (uint32_t i = 0; i < e->second; ++i) f(e->first);
  }
}

class InvertedIndex {
 public:
  // Files every live document of the store that has the column, in storage
  // order (an id held by several documents is filed once per document).
  static InvertedIndex build(const DocStore& docs, const std::string& column, bool range_enabled);

  void insert_doc(const Json& value, const std::string& id);
  void remove_doc(const Json& value, const std::string& id);
  // The ids the file lists under the value (empty when never filed).
  std::vector<std::string> lookup_eq(const Json& value) const;
  void reconstruct_range_map();

  // ----------------------------------------------------------- live slots
  // Ascending slots of the live documents whose column value has this
  // value key; nullptr when none does. Valid only while slots_current().
  const std::vector<uint32_t>* slots_with_key(const std::string& key) const;
  bool slots_current(const DocStore& docs) const { return slots_generation_ == docs.generation(); }
  // Recomputes the slot lists from the documents when the store renumbered
  // its slots (or they were never computed, as after reading the file).
  void sync_slots(const DocStore& docs, const std::string& column);
  void insert_slot(const Json& value, uint32_t slot);
  void remove_slot(const Json& value, uint32_t slot);

  // File view: value key → ids; keys stay when their list empties.
  std::unordered_map<std::string, IdList> eq_map;
  bool range_enabled = false;
  // Present exactly when range_enabled.
  std::map<Json, IdList, OrdValueLess> ordered;

 private:
  static constexpr uint64_t kNeverSynced = ~uint64_t{0};
  std::unordered_map<std::string, std::vector<uint32_t>> slots_;
  uint64_t slots_generation_ = kNeverSynced;
};

}  // namespace tesk::engine
