/*
 * Indexes one document column for equality and, when enabled, range lookups. value_key turns a
 * JSON value into a string whose first byte tags its type; eq_map maps each key to the ids holding
 * it, and ordered maps the values themselves, under OrdValueLess, to ids. An IdList becomes an
 * id-to-count map on its first insert or remove. slots_ keeps each key's storage slots ascending,
 * stamped with the store generation so sync_slots can rebuild it once stale.
 */
#include "tesk/engine/index/inverted.h"

#include <algorithm>

#include "tesk/progress.h"

namespace tesk::engine {

std::string value_key(const Json& v) {
  std::string key;
  switch (v.type()) {
    // Five bytes, a zero tag then null: assigning the literal alone would stop at the zero byte.
    case Json::value_t::null: key.assign("\0null", 5); break;
    case Json::value_t::boolean:
      key.push_back('\x01');
      key += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      key.push_back('\x02');
      key += json_dump(v);
      break;
    case Json::value_t::string:
      key.push_back('\x03');
      key += v.get_ref<const std::string&>();
      break;
    // Arrays and objects keep their dump untagged; it starts with a bracket or brace, never one of
    // the tag bytes 0 to 3.
    default: key = json_dump(v);
  }
  return key;
}

namespace {

int rank(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return 0;
    case Json::value_t::boolean: return 1;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return 2;
    default: return 3;
  }
}

double as_double(const Json& v) {
  // Checked first because is_number_integer also holds for unsigned values.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

}  // namespace

bool OrdValueLess::operator()(const Json& a, const Json& b) const {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 0: return false;
    case 1: return !a.get<bool>() && b.get<bool>();
    // As doubles, numbers that round to the same value, such as 2^53 and 2^53+1, share one ordered
    // entry.
    case 2: return as_double(a) < as_double(b);  // NaN compares equal
    default:
      if (a.is_string() && b.is_string()) {
        return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
      }
      return false;
  }
}

void IdList::to_counts() {
  counts_.reserve(list_.size());
  // Duplicate ids in the vector add up to counts above one; the moved-from vector is then
  // released.
  for (std::string& id : list_) ++counts_[std::move(id)];
  list_ = {};
  counted_ = true;
}

void IdList::insert(const std::string& id) {
  if (!counted_) to_counts();
  // An id already present keeps its count: repeated inserts do not stack.
  counts_.try_emplace(id, 1);
}

void IdList::remove(const std::string& id) {
  if (!counted_) to_counts();
  auto it = counts_.find(id);
  // Removing an absent id does nothing; the id leaves when its count reaches zero.
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

std::vector<std::string> IdList::ids() const {
  std::vector<std::string> out;
  for_each_id([&](const std::string& id) { out.push_back(id); });
  return out;
}

InvertedIndex InvertedIndex::build(const DocStore& docs, const std::string& column,
                                   bool range_enabled) {
  InvertedIndex idx;
  idx.range_enabled = range_enabled;
  std::unordered_map<std::string, std::vector<std::string>> lists;
  std::map<Json, std::vector<std::string>, OrdValueLess> ordered;
  const uint32_t slots = docs.slot_count();
  docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    report_progress(slot, slots);
    const Json* v = d.field(column);
    if (!v) return;
    std::string key = value_key(*v);
    idx.slots_[key].push_back(slot);  // storage order: ascending
    lists[std::move(key)].push_back(d.id);
    // Keyed by the value itself, so values equal under OrdValueLess share one list.
    if (range_enabled) ordered[*v].push_back(d.id);
  });
  idx.slots_generation_ = docs.generation();
  for (auto& [k, ids] : lists) {
    std::stable_sort(ids.begin(), ids.end());
    idx.eq_map.emplace(k, IdList(std::move(ids)));
  }
  for (auto& [v, ids] : ordered) {
    std::stable_sort(ids.begin(), ids.end());
    idx.ordered.emplace(v, IdList(std::move(ids)));
  }
  return idx;
}

void InvertedIndex::insert_doc(const Json& value, const std::string& id) {
  eq_map[value_key(value)].insert(id);
  if (range_enabled) ordered[value].insert(id);
}

void InvertedIndex::remove_doc(const Json& value, const std::string& id) {
  auto it = eq_map.find(value_key(value));
  if (it != eq_map.end()) it->second.remove(id);
  if (range_enabled) {
    auto ot = ordered.find(value);
    if (ot != ordered.end()) ot->second.remove(id);
  }
}

std::vector<std::string> InvertedIndex::lookup_eq(const Json& value) const {
  auto it = eq_map.find(value_key(value));
  return it == eq_map.end() ? std::vector<std::string>() : it->second.ids();
}

const std::vector<uint32_t>* InvertedIndex::slots_with_key(const std::string& key) const {
  auto it = slots_.find(key);
  return it == slots_.end() ? nullptr : &it->second;
}

void InvertedIndex::sync_slots(const DocStore& docs, const std::string& column) {
  // When slots_current holds nothing is rescanned; otherwise slots_ is rebuilt from every slot.
  if (slots_current(docs)) return;
  slots_.clear();
  docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    if (const Json* v = d.field(column)) slots_[value_key(*v)].push_back(slot);
  });
  slots_generation_ = docs.generation();
}

void InvertedIndex::insert_slot(const Json& value, uint32_t slot) {
  std::vector<uint32_t>& list = slots_[value_key(value)];
  // New documents take the highest slot, so this is nearly always an append.
  auto it = list.empty() || list.back() < slot ? list.end()
                                               : std::lower_bound(list.begin(), list.end(), slot);
  // A slot already listed is not added twice, and the list stays ascending for the binary searches
  // here and in remove_slot.
  if (it == list.end() || *it != slot) list.insert(it, slot);
}

void InvertedIndex::remove_slot(const Json& value, uint32_t slot) {
  auto lt = slots_.find(value_key(value));
  if (lt == slots_.end()) return;
  std::vector<uint32_t>& list = lt->second;
  auto it = std::lower_bound(list.begin(), list.end(), slot);
  if (it != list.end() && *it == slot) list.erase(it);
  // An emptied list loses its key, so slots_with_key then returns null.
  if (list.empty()) slots_.erase(lt);
}

// Decodes each equality key back into a value by its tag byte; numbers and untagged keys are
// reparsed, an unparseable one becoming null.
void InvertedIndex::reconstruct_range_map() {
  ordered.clear();
  if (!range_enabled) return;
  std::map<Json, std::vector<std::string>, OrdValueLess> merged;
  for (const auto& [key, entry] : eq_map) {
    Json v;
    char tag = key.empty() ? '\0' : key[0];
    std::string_view rest = key.empty() ? std::string_view() : std::string_view(key).substr(1);
    // The emptiness check sends an empty key to the last branch rather than the null tag.
    if (!key.empty() && tag == '\0') {
      v = nullptr;
    } else if (tag == '\x01') {
      v = rest == "true";
    } else if (tag == '\x02') {
      auto p = json_parse(rest);
      v = p.ok() ? std::move(p).value() : Json(nullptr);
    } else if (tag == '\x03') {
      v = std::string(rest);
    } else {
      auto p = json_parse(key);
      v = p.ok() ? std::move(p).value() : Json(nullptr);
    }
    // Distinct keys can decode to values equal under OrdValueLess, for example numbers equal as
    // doubles, so their ids are merged and deduplicated.
    auto& list = merged[v];
    std::vector<std::string> ids = entry.ids();
    list.insert(list.end(), ids.begin(), ids.end());
  }
  for (auto& [v, ids] : merged) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ordered.emplace(v, IdList(std::move(ids)));
  }
}

}  // namespace tesk::engine
