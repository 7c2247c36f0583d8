/*
 * Stores a proximity graph as a byte-sorted id table with integer neighbour lists held as offsets
 * into one flat array, and converts it to and from JSON. make_graph and read_graph_json both feed
 * ids and lists into GraphAssembler, which numbers ids in first-seen order and then renumbers them
 * by byte order in finish(). The writer escapes each id once and copies that text for every
 * reference. A graph read from text that does not match the regular three-member shape is still
 * built, but it keeps its raw JSON, and to_json and the writer reproduce that raw value instead of
 * rebuilding it.
 */
#include "tesk/engine/index/proximity_graph.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace tesk::engine {

// has_adj holds one 0/1 byte per id, so the sum is the number of ids that have a list, including
// lists that are empty.
ProximityGraph::ProximityGraph(Parts parts) : p_(std::move(parts)) {
  for (uint8_t a : p_.has_adj) adj_count_ += a;
}

// Binary search, which is valid only because finish() stores ids in byte order; an absent id gives
// kNone.
uint32_t ProximityGraph::find(std::string_view id) const {
  auto it = std::lower_bound(p_.ids.begin(), p_.ids.end(), id,
                             [](const std::string& a, std::string_view b) { return a < b; });
  if (it == p_.ids.end() || *it != id) return kNone;
  return static_cast<uint32_t>(it - p_.ids.begin());
}

// For a raw graph, references are counted in the raw adj member, where a value that is not an
// array counts as zero; otherwise the built edge count is used.
size_t ProximityGraph::listed_edge_count() const {
  if (!p_.raw) return edge_count();
  size_t n = 0;
  for (const Json& e : p_.raw->at("adj")) {
    if (e.is_array()) n += e.size();
  }
  return n;
}

// Without raw JSON the value is rebuilt: ids that have no list are left out of adj, and a kNone
// entry point is written as the empty string.
Json ProximityGraph::to_json() const {
  if (p_.raw) return *p_.raw;
  Json adj = Json::object();
  for (uint32_t i = 0; i < size(); ++i) {
    if (!has_adj(i)) continue;
    Json list = Json::array();
    for (uint32_t v : neighbours(i)) list.push_back(id(v));
    adj[id(i)] = std::move(list);
  }
  Json seeds = Json::array();
  for (uint32_t v : entry_ids()) seeds.push_back(id(v));
  Json g = Json::object();
  g["adj"] = std::move(adj);
  g["entry_id"] = p_.entry_id == kNone ? std::string() : id(p_.entry_id);
  g["entry_ids"] = std::move(seeds);
  return g;
}

// Both graphs are compared by their compact written text, so a raw graph and a built graph are
// equal exactly when they serialise alike.
bool ProximityGraph::same_as(const ProximityGraph& other) const {
  std::string a, b;
  write_graph_json(a, *this, false, 0);
  write_graph_json(b, other, false, 0);
  return a == b;
}

// ---------------------------------------------------------------- assembly

namespace {

// Collects ids in first-seen order and per-key lists of provisional numbers;
// finish() sorts the table and renumbers everything by byte order.
class GraphAssembler {
 public:
  // Returns the provisional number of s, which is its first-seen position; the view is copied to a
  // string for the lookup.
  uint32_t intern(std::string_view s) {
    auto it = index_.find(std::string(s));
    if (it != index_.end()) return it->second;
    uint32_t n = static_cast<uint32_t>(ids_.size());
    ids_.emplace_back(s);
    index_.emplace(ids_.back(), n);
    return n;
  }
  // The map key is copied before the text is moved into the id table, so both hold the id.
  uint32_t intern(std::string&& s) {
    auto it = index_.find(s);
    if (it != index_.end()) return it->second;
    uint32_t n = static_cast<uint32_t>(ids_.size());
    index_.emplace(s, n);
    ids_.push_back(std::move(s));
    return n;
  }

  // A list for `key` made of the references pushed since begin_list().
  void begin_list() { list_start_ = refs_.size(); }
  // References pushed between begin_list() and end_list() form one list, stored as a range into
  // refs_.
  void push_ref(uint32_t v) { refs_.push_back(v); }
  // The key is recorded with the range, so one key can own more than one range; finish() keeps the
  // last of them.
  void end_list(uint32_t key) { lists_.push_back({key, list_start_, refs_.size()}); }
  // Drops every list and reference but keeps interned ids, so ids seen only in a discarded adj
  // still appear in the id table.
  void clear_lists() {
    lists_.clear();
    refs_.clear();
  }

  std::vector<uint32_t>& seeds() { return seeds_; }
  void set_entry_id(uint32_t v) { entry_id_ = v; }

  // Example: ids interned as "b","a","c" give order {1,0,2} and rank {1,0,2}, so the list of "b"
  // moves to slot 1 and every reference is mapped through rank. The ids are moved out, so the
  // assembler is spent after this call.
  ProximityGraph::Parts finish() {
    size_t n = ids_.size();
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return ids_[a] < ids_[b]; });
    std::vector<uint32_t> rank(n);
    for (uint32_t r = 0; r < n; ++r) rank[order[r]] = r;

    // A repeated key keeps its later list.
    constexpr size_t kNoList = SIZE_MAX;
    std::vector<size_t> list_of(n, kNoList);
    // Later entries overwrite earlier ones, which is how a repeated key keeps its later list.
    for (size_t i = 0; i < lists_.size(); ++i) list_of[rank[lists_[i].key]] = i;

    ProximityGraph::Parts p;
    p.has_adj.assign(n, 0);
    p.offsets.assign(n + 1, 0);
    size_t total = 0;
    // First pass only adds up list sizes so that neighbours is allocated once.
    for (uint32_t r = 0; r < n; ++r) {
      if (list_of[r] != kNoList) {
        p.has_adj[r] = 1;
        total += lists_[list_of[r]].end - lists_[list_of[r]].begin;
      }
    }
    p.neighbours.reserve(total);
    // offsets[r+1] is set for every id, so an id without a list gets the empty range
    // offsets[r]..offsets[r].
    for (uint32_t r = 0; r < n; ++r) {
      if (list_of[r] != kNoList) {
        const List& l = lists_[list_of[r]];
        for (size_t k = l.begin; k < l.end; ++k) p.neighbours.push_back(rank[refs_[k]]);
      }
      p.offsets[r + 1] = p.neighbours.size();
    }
    p.entry_ids.reserve(seeds_.size());
    for (uint32_t s : seeds_) p.entry_ids.push_back(rank[s]);
    // kNone is kept as it is, because it is not a valid index into rank.
    p.entry_id = entry_id_ == ProximityGraph::kNone ? entry_id_ : rank[entry_id_];
    p.ids.resize(n);
    for (uint32_t r = 0; r < n; ++r) p.ids[r] = std::move(ids_[order[r]]);
    return p;
  }

 private:
  struct List {
    uint32_t key;
    size_t begin, end;
  };
  std::unordered_map<std::string, uint32_t> index_;
  std::vector<std::string> ids_;
  std::vector<uint32_t> refs_;
  std::vector<List> lists_;
  std::vector<uint32_t> seeds_;
  uint32_t entry_id_ = ProximityGraph::kNone;
  size_t list_start_ = 0;
};

}  // namespace

// When there are no entry ids, "" is interned as the entry point, so the empty string becomes an
// id in the table with no list.
GraphPtr make_graph(const GraphLists& lists) {
  GraphAssembler a;
  for (const auto& [key, nbs] : lists.adj) {
    uint32_t k = a.intern(std::string_view(key));
    a.begin_list();
    for (const auto& v : nbs) a.push_ref(a.intern(std::string_view(v)));
    a.end_list(k);
  }
  for (const auto& s : lists.entry_ids) a.seeds().push_back(a.intern(std::string_view(s)));
  a.set_entry_id(a.intern(std::string_view(lists.entry_ids.empty() ? "" : lists.entry_ids[0])));
  return std::make_shared<const ProximityGraph>(a.finish());
}

// ---------------------------------------------------------------- writer

namespace {

// Pretty layout puts each item on its own line, indented two spaces per level; compact layout adds
// nothing.
void newline(std::string& out, bool pretty, size_t depth) {
  if (!pretty) return;
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

// Pretty text of a value nested `depth` containers deep, from its text at
// depth 0: JSON strings never hold a raw line feed, so every line feed in the
// text is layout and only needs the extra indentation.
void append_reindented(std::string& out, const std::string& text, size_t depth) {
  if (depth == 0) {
    out += text;
    return;
  }
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(depth * 2, ' ');
  }
}

}  // namespace

// Example: ids "a" and "b" give text "\"a\"\"b\"" and at {0,3,6}, so put_id(1) copies the bytes
// from 3 to 6.
void write_graph_json(std::string& out, const ProximityGraph& g, bool pretty, size_t depth) {
  if (const Json* raw = g.raw()) {
    append_reindented(out, json_dump(*raw, pretty), pretty ? depth : 0);
    return;
  }
  // Every id is escaped once; each reference is then a copy of its text.
  std::string text;
  std::vector<size_t> at(g.size() + 1, 0);
  for (uint32_t i = 0; i < g.size(); ++i) {
    append_json_string(text, g.id(i));
    at[i + 1] = text.size();
  }
  auto put_id = [&](uint32_t v) { out.append(text, at[v], at[v + 1] - at[v]); };
  const char* colon = pretty ? ": " : ":";

  // Size hint only: per reference a comma, plus a newline and indent at depth+3 when pretty, with
  // 8 bytes allowed for the id text. The output does not depend on it.
  size_t per_ref = 1 + (pretty ? 1 + 2 * (depth + 3) : 0);
  out.reserve(out.size() + g.edge_count() * (per_ref + 8) + text.size() * 2 + 64);

  out.push_back('{');
  newline(out, pretty, depth + 1);
  out += "\"adj\"";
  out += colon;
  // An object with no lists is written as "{}" with no inner newline, in either layout.
  if (g.adj_count() == 0) {
    out += "{}";
  } else {
    out.push_back('{');
    bool first = true;
    for (uint32_t i = 0; i < g.size(); ++i) {
      if (!g.has_adj(i)) continue;
      if (!first) out.push_back(',');
      first = false;
      newline(out, pretty, depth + 2);
      put_id(i);
      out += colon;
      auto nbs = g.neighbours(i);
      // An empty list is written as "[]" with no newline inside, in either layout.
      if (nbs.empty()) {
        out += "[]";
        continue;
      }
      out.push_back('[');
      for (size_t k = 0; k < nbs.size(); ++k) {
        if (k > 0) out.push_back(',');
        newline(out, pretty, depth + 3);
        put_id(nbs[k]);
      }
      newline(out, pretty, depth + 2);
      out.push_back(']');
    }
    newline(out, pretty, depth + 1);
    out.push_back('}');
  }
  out.push_back(',');
  newline(out, pretty, depth + 1);
  out += "\"entry_id\"";
  out += colon;
  if (g.entry_id() == ProximityGraph::kNone) {
    out += "\"\"";
  } else {
    put_id(g.entry_id());
  }
  out.push_back(',');
  newline(out, pretty, depth + 1);
  out += "\"entry_ids\"";
  out += colon;
  auto seeds = g.entry_ids();
  if (seeds.empty()) {
    out += "[]";
  } else {
    out.push_back('[');
    for (size_t k = 0; k < seeds.size(); ++k) {
      if (k > 0) out.push_back(',');
      newline(out, pretty, depth + 2);
      put_id(seeds[k]);
    }
    newline(out, pretty, depth + 1);
    out.push_back(']');
  }
  newline(out, pretty, depth);
  out.push_back('}');
}

// The writer's current depth and pretty flag decide the indentation, and the text is appended
// directly to the writer's output buffer.
void write_graph_json(JsonWriter& w, const ProximityGraph& g) {
  size_t depth = w.depth();
  bool pretty = w.pretty();
  write_graph_json(w.raw_value(), g, pretty, depth);
}

// ---------------------------------------------------------------- reader

ParsedGraph read_graph_json(JsonReader& r) {
  // A value that is not an object is parsed whole into other and yields no graph.
  ParsedGraph out;
  if (r.peek() != '{') {
    out.other = r.parse_value();
    return out;
  }
  // Start of the object, kept so that its exact text can be parsed again into a DOM value when
  // needed.
  size_t start = r.pos();
  GraphAssembler a;
  // A graph exactly as the builds write it: the three members once each,
  // `adj` an object of arrays of strings, `entry_id` a string, `entry_ids`
  // an array of strings. Anything else keeps its raw value for writing.
  bool regular = true;
  bool seen_adj = false, seen_entry = false, seen_seeds = false;
  bool adj_is_object = false;
  std::string key, k2;
  r.begin_object();
  while (r.next_key(key)) {
    if (key == "adj") {
      if (seen_adj) regular = false;
      seen_adj = true;
      // Each adj starts over, so a repeated adj member leaves only its own lists.
      a.clear_lists();
      if (r.peek() != '{') {
        regular = false;
        adj_is_object = false;
        r.skip_value();
        continue;
      }
      adj_is_object = true;
      r.begin_object();
      while (r.next_key(k2)) {
        // The key is interned even when its value is not an array; it then gets an empty list, and
        // the graph is marked irregular.
        uint32_t k = a.intern(std::move(k2));
        a.begin_list();
        if (r.peek() != '[') {
          regular = false;
          r.skip_value();
        } else {
          r.begin_array();
          while (r.next_element()) {
            if (r.peek() == '"') {
              a.push_ref(a.intern(r.parse_string()));
            } else {
              regular = false;
              r.skip_value();
            }
          }
        }
        a.end_list(k);
      }
    } else if (key == "entry_ids") {
      if (seen_seeds) regular = false;
      seen_seeds = true;
      // Each entry_ids member replaces the seeds of an earlier one.
      a.seeds().clear();
      if (r.peek() != '[') {
        regular = false;
        r.skip_value();
        continue;
      }
      r.begin_array();
      while (r.next_element()) {
        if (r.peek() == '"') {
          a.seeds().push_back(a.intern(r.parse_string()));
        } else {
          regular = false;
          r.skip_value();
        }
      }
    } else if (key == "entry_id") {
      if (seen_entry) regular = false;
      seen_entry = true;
      if (r.peek() == '"') {
        a.set_entry_id(a.intern(r.parse_string()));
      } else {
        regular = false;
        // A non-string entry point becomes kNone, and the raw text keeps the original value.
        a.set_entry_id(ProximityGraph::kNone);
        r.skip_value();
      }
    } else {
      regular = false;
      r.skip_value();
    }
  }
  // A graph missing any of the three members is irregular as well.
  if (!seen_adj || !seen_entry || !seen_seeds) regular = false;
  std::string_view text = r.text().substr(start, r.pos() - start);
  // If adj was absent or its last value was not an object, no graph is built; the whole object is
  // returned as other, parsed again from its own text.
  if (!adj_is_object) {
    JsonReader again(text);
    out.other = again.parse_value();
    return out;
  }
  ProximityGraph::Parts parts = a.finish();
  // An irregular graph is still built from what was read, but it carries its raw value so that
  // writing reproduces the input.
  if (!regular) {
    JsonReader again(text);
    parts.raw = again.parse_value();
  }
  out.graph = std::make_shared<const ProximityGraph>(std::move(parts));
  return out;
}

// Returns null when v is not an object or adj is missing or not an object; otherwise the adj seen
// by the reader is an object, so a graph is built.
GraphPtr graph_from_json(const Json& v) {
  if (!v.is_object()) return nullptr;
  auto adj = v.find("adj");
  if (adj == v.end() || !adj->is_object()) return nullptr;
  // The DOM already collapsed repeated keys; re-read its text through the
  // one reader so that both routes give the same form.
  std::string text = json_dump(v);
  JsonReader r(text);
  return read_graph_json(r).graph;
}

Result<GraphPtr> graph_from_text(std::string_view text) {
  try {
    JsonReader r(text);
    ParsedGraph p = read_graph_json(r);
    // Rejects text left after the value; a value that is not an object succeeds with a null graph.
    r.expect_end();
    return p.graph;
  } catch (JsonError& e) {
    // A JsonError raised anywhere in reading becomes an invalid-argument result.
    return Error::invalid_argument(std::move(e.message));
  }
}

}  // namespace tesk::engine
