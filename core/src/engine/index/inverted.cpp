#include "tesk/engine/index/inverted.h"

#include <algorithm>

namespace tesk::engine {

std::string value_key(const Json& v) {
  std::string key;
  switch (v.type()) {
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
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

void insert_sorted(std::vector<std::string>& ids, const std::string& id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) ids.insert(it, id);
}

void erase_sorted(std::vector<std::string>& ids, const std::string& id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it != ids.end() && *it == id) ids.erase(it);
}

}  // namespace

bool OrdValueLess::operator()(const Json& a, const Json& b) const {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 0: return false;
    case 1: return !a.get<bool>() && b.get<bool>();
    case 2: return as_double(a) < as_double(b);  // NaN compares equal
    default:
      if (a.is_string() && b.is_string()) {
        return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
      }
      return false;
  }
}

InvertedIndex InvertedIndex::build(const std::vector<const Doc*>& docs, const std::string& column,
                                   bool range_enabled) {
  InvertedIndex idx;
  idx.range_enabled = range_enabled;
  for (const Doc* d : docs) {
    const Json* v = d->field(column);
    if (!v) continue;
    idx.eq_map[value_key(*v)].push_back(d->id);
    if (range_enabled) idx.ordered[*v].push_back(d->id);
  }
  for (auto& [k, ids] : idx.eq_map) std::stable_sort(ids.begin(), ids.end());
  for (auto& [k, ids] : idx.ordered) std::stable_sort(ids.begin(), ids.end());
  return idx;
}

void InvertedIndex::insert_doc(const Json& value, const std::string& id) {
  insert_sorted(eq_map[value_key(value)], id);
  if (range_enabled) insert_sorted(ordered[value], id);
}

void InvertedIndex::remove_doc(const Json& value, const std::string& id) {
  auto it = eq_map.find(value_key(value));
  if (it != eq_map.end()) erase_sorted(it->second, id);
  if (range_enabled) {
    auto ot = ordered.find(value);
    if (ot != ordered.end()) erase_sorted(ot->second, id);
  }
}

const std::vector<std::string>& InvertedIndex::lookup_eq(const Json& value) const {
  static const std::vector<std::string> kEmpty;
  auto it = eq_map.find(value_key(value));
  return it == eq_map.end() ? kEmpty : it->second;
}

void InvertedIndex::reconstruct_range_map() {
  ordered.clear();
  if (!range_enabled) return;
  for (const auto& [key, ids] : eq_map) {
    Json v;
    char tag = key.empty() ? '\0' : key[0];
    std::string_view rest = key.empty() ? std::string_view() : std::string_view(key).substr(1);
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
    auto& list = ordered[v];
    list.insert(list.end(), ids.begin(), ids.end());
  }
  for (auto& [k, ids] : ordered) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
}

}  // namespace tesk::engine
