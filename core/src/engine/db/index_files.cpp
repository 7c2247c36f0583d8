// JSON forms of the index maps stored in inverted_indexes.json and
// fts_indexes.json.
#include <algorithm>

#include "tesk/engine/db/snapshot.h"
#include "tesk/model_json.h"

namespace tesk::engine {

// Output shape: {"eq_map": {value: [id, ...]}, "range_enabled": bool}, with each id list written
// in IdList's for_each_id order.
void write_inverted_index(JsonWriter& w, const InvertedIndex& idx) {
  // The map is unordered in memory; sorting the keys makes the file a pure
  // function of the index, so an unchanged index is recognised and skipped.
  std::vector<const std::pair<const std::string, IdList>*> entries;
  entries.reserve(idx.eq_map.size());
  for (const auto& e : idx.eq_map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  w.begin_object();
  w.key("eq_map");
  w.begin_object();
  for (const auto* e : entries) {
    w.key(e->first);
    w.begin_array();
    e->second.for_each_id([&](const std::string& id) { w.string(id); });
    w.end_array();
  }
  w.end_object();
  w.key("range_enabled");
  w.boolean(idx.range_enabled);
  w.end_object();
}

namespace {

// parse_value consumes the offending value, so the message describes what was actually found.
[[noreturn]] void invalid_type(const Json& v, const char* expected) {
  throw JsonError{"invalid type: " + JsonReader::describe(v) + ", expected " + expected};
}

// peek does not consume anything, so on success the reader is still positioned at the '{'.
void expect_object(JsonReader& r, const char* expected) {
  if (r.peek() != '{') invalid_type(r.parse_value(), expected);
}

}  // namespace

// Only eq_map is required; range_enabled keeps the InvertedIndex default when absent, and unknown
// keys are skipped. A repeated value key replaces the earlier id list.
InvertedIndex read_inverted_index(JsonReader& r) {
  expect_object(r, "struct InvertedIndex");
  InvertedIndex idx;
  FieldTracker t({"eq_map", "range_enabled"});
  r.begin_object();
  std::string key;
  std::string value_key_text;
  while (r.next_key(key)) {
    // The case numbers are indexes into the field list given to FieldTracker: 0 is eq_map, 1 is
    // range_enabled.
    switch (t.see(key)) {
      case 0:
        expect_object(r, "a map");
        r.begin_object();
        while (r.next_key(value_key_text)) {
          // Every value must be an array; parse_string then requires each element to be a string.
          if (r.peek() != '[') invalid_type(r.parse_value(), "a sequence");
          std::vector<std::string> ids;
          r.begin_array();
          while (r.next_element()) ids.push_back(r.parse_string());
          idx.eq_map.insert_or_assign(value_key_text, IdList(std::move(ids)));
        }
        break;
      case 1: {
        Json v = r.parse_value();
        if (!v.is_boolean()) invalid_type(v, "a boolean");
        idx.range_enabled = v.get<bool>();
        break;
      }
      default: r.skip_value();
    }
  }
  t.require({0});
  return idx;
}

// std::map iterates names in sorted order, so equal maps give byte-identical text, as the
// remembered-bytes check in snapshot writing needs.
std::string inverted_indexes_to_json(const std::map<std::string, InvertedIndex>& m, bool pretty) {
  std::string out;
  JsonWriter w(out, pretty);
  w.begin_object();
  for (const auto& [name, idx] : m) {
    w.key(name);
    write_inverted_index(w, idx);
  }
  w.end_object();
  return out;
}

Result<std::map<std::string, InvertedIndex>> inverted_indexes_from_json(std::string_view text) {
  return read_whole<std::map<std::string, InvertedIndex>>(text, [](JsonReader& r) {
    expect_object(r, "a map");
    std::map<std::string, InvertedIndex> m;
    r.begin_object();
    std::string name;
    while (r.next_key(name)) m.insert_or_assign(name, read_inverted_index(r));
    return m;
  });
}

// flush is handed to each index's writer so a streaming caller can drain its buffer between chunks
// instead of holding the whole map in memory.
void write_fts_indexes(JsonWriter& w, const FtsIndexMap& m, const std::function<void()>& flush) {
  w.begin_object();
  for (const auto& [name, idx] : m) {
    w.key(name);
    idx.write_json(w, flush);
  }
  w.end_object();
}

std::string fts_indexes_to_json(const FtsIndexMap& m, bool pretty) {
  std::string out;
  JsonWriter w(out, pretty);
  // An empty callback means nothing is flushed; all of the text accumulates in out.
  write_fts_indexes(w, m, {});
  return out;
}

Result<FtsIndexMap> fts_indexes_from_json(std::string_view text) {
  return read_whole<FtsIndexMap>(text, [](JsonReader& r) {
    expect_object(r, "a map");
    FtsIndexMap m;
    r.begin_object();
    std::string name;
    while (r.next_key(name)) m.insert_or_assign(name, FtsIndex::read_json(r));
    return m;
  });
}

}  // namespace tesk::engine
