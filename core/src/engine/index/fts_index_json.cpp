// JSON form of a full-text index (one value of fts_indexes.json).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "tesk/engine/index/fts_index.h"
#include "tesk/model_json.h"

namespace tesk::engine {

namespace {

[[noreturn]] void invalid_type(const Json& v, const char* expected) {
  throw JsonError{"invalid type: " + JsonReader::describe(v) + ", expected " + expected};
}

void expect_open(JsonReader& r, char open, const char* expected) {
  if (r.peek() != open) invalid_type(r.parse_value(), expected);
}

uint64_t read_uint(JsonReader& r, uint64_t max, const char* name) {
  Json v = r.parse_value();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= max) return v.get<uint64_t>();
  // Negative or too large: an integer of the wrong range, not a wrong type.
  if (v.is_number_integer()) {
    throw JsonError{"invalid value: " + JsonReader::describe(v) + ", expected " + name};
  }
  invalid_type(v, name);
}

uint32_t read_u32(JsonReader& r) {
  return static_cast<uint32_t>(read_uint(r, UINT32_MAX, "u32"));
}

float read_f32(JsonReader& r) {
  Json v = r.parse_value();
  float f;
  if (v.is_number_unsigned()) {
    f = static_cast<float>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    f = static_cast<float>(v.get<int64_t>());
  } else if (v.is_number_float()) {
    f = static_cast<float>(v.get<double>());
  } else {
    invalid_type(v, "f32");
  }
  // A number beyond the 32-bit range would narrow to infinity, be written
  // back as null, and leave the file unreadable after the next checkpoint.
  if (std::isinf(f))
    throw JsonError{"invalid value: " + JsonReader::describe(v) + ", expected f32"};
  return f;
}

std::string read_str(JsonReader& r) {
  if (r.peek() != '"') invalid_type(r.parse_value(), "a string");
  return r.parse_string();
}

// Reads an object of values; a repeated key keeps the later value.
template <typename F>
void read_map(JsonReader& r, F&& on_entry) {
  expect_open(r, '{', "a map");
  r.begin_object();
  std::string key;
  while (r.next_key(key)) on_entry(key);
}

// Line breaks and indentation of the containers write_json lays out itself
// (the bulk of the file: one postings entry per document and term). The
// text is what JsonWriter would produce for the same values at the same
// depth, pretty or compact.
class RawLayout {
 public:
  RawLayout(bool pretty, size_t depth) : pretty_(pretty) {
    for (size_t i = 0; i < kLevels; ++i) {
      if (pretty) {
        lines_[i] = "\n";
        lines_[i].append((depth + i) * 2, ' ');
      }
    }
  }
  // A line break and the indentation `level` levels below `depth`.
  const std::string& line(size_t level) const { return lines_[level]; }
  const char* colon() const { return pretty_ ? ": " : ":"; }

 private:
  static constexpr size_t kLevels = 4;
  bool pretty_;
  std::string lines_[kLevels];
};

void append_u64(std::string& out, uint64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

}  // namespace

void FtsIndex::write_json(JsonWriter& w, const std::function<void()>& flush) const {
  auto maybe_flush = [&] {
    if (flush) flush();
  };
  std::vector<const std::pair<const std::string, Term>*> terms;
  terms.reserve(terms_.size());
  for (const auto& e : terms_) terms.push_back(&e);
  std::sort(terms.begin(), terms.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<uint32_t> live;
  for (uint32_t k = 0; k < keys_.size(); ++k) {
    if (keys_[k].id) live.push_back(k);
  }
  // Byte order of the ids; the order words settle most comparisons.
  std::sort(live.begin(), live.end(), [&](uint32_t a, uint32_t b) { return id_before(a, b); });
  // Every id as its JSON string, escaped once: the postings repeat an id
  // for each distinct term of its document.
  std::string quoted;
  std::vector<uint32_t> quoted_at(keys_.size() + 1, 0);
  for (uint32_t k = 0; k < keys_.size(); ++k) {
    quoted_at[k] = static_cast<uint32_t>(quoted.size());
    if (keys_[k].id) append_json_string(quoted, *keys_[k].id);
  }
  quoted_at[keys_.size()] = static_cast<uint32_t>(quoted.size());
  auto quoted_id = [&](uint32_t k) {
    return std::string_view(quoted).substr(quoted_at[k], quoted_at[k + 1] - quoted_at[k]);
  };

  w.begin_object();
  w.key("tokenizer");
  w.string(tokenizer_);
  // The index's own keys sit at level 0, the entries of its maps at 1.
  const RawLayout lay(w.pretty(), w.depth());
  w.key("postings");
  w.begin_object();
  for (const auto* e : terms) {
    if (!e->second.has_postings) continue;
    w.key(e->first);
    std::string& out = w.raw_value();
    const std::vector<Posting>& list = e->second.postings;
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += lay.line(2);
      out.push_back('[');
      out += lay.line(3);
      out += quoted_id(list[i].key);
      out.push_back(',');
      out += lay.line(3);
      append_u64(out, list[i].tf);
      out += lay.line(2);
      out.push_back(']');
    }
    if (!list.empty()) out += lay.line(1);
    out.push_back(']');
    maybe_flush();
  }
  w.end_object();
  w.key("post_idx");
  w.begin_object();
  for (const auto* e : terms) {
    if (!e->second.has_post_idx) continue;
    w.key(e->first);
    std::string& out = w.raw_value();
    const std::vector<uint32_t>& list = e->second.post_idx;
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += lay.line(2);
      append_u64(out, list[i]);
    }
    if (!list.empty()) out += lay.line(1);
    out.push_back(']');
    maybe_flush();
  }
  w.end_object();
  w.key("next_seq");
  w.u64(next_seq_);
  // The maps keyed by id: one entry per line, their keys escaped above.
  auto id_map = [&](const char* name, auto&& has, auto&& value) {
    w.key(name);
    std::string& out = w.raw_value();
    out.push_back('{');
    size_t n = 0;
    for (uint32_t k : live) {
      if (!has(keys_[k])) continue;
      if (n++ > 0) out.push_back(',');
      out += lay.line(1);
      out += quoted_id(k);
      out += lay.colon();
      append_u64(out, value(keys_[k]));
      if ((n & 1023) == 0) maybe_flush();
    }
    if (n > 0) out += lay.line(0);
    out.push_back('}');
    maybe_flush();
  };
  id_map("id_to_seq", [](const DocKey& d) { return d.has_seq; },
         [](const DocKey& d) { return d.seq; });
  w.key("seq_to_id");
  {
    std::vector<std::pair<uint32_t, uint32_t>> seqs(seq_to_key_.begin(), seq_to_key_.end());
    std::sort(seqs.begin(), seqs.end());
    std::string& out = w.raw_value();
    out.push_back('{');
    size_t n = 0;
    for (const auto& [s, k] : seqs) {
      if (n++ > 0) out.push_back(',');
      out += lay.line(1);
      out.push_back('"');
      append_u64(out, s);
      out.push_back('"');
      out += lay.colon();
      out += quoted_id(k);
      if ((n & 1023) == 0) maybe_flush();
    }
    if (n > 0) out += lay.line(0);
    out.push_back('}');
    maybe_flush();
  }
  w.key("doc_count");
  w.u64(doc_count_);
  w.key("avg_doc_len");
  w.f32(avg_doc_len_);
  w.key("df");
  w.begin_object();
  for (const auto* e : terms) {
    if (!e->second.has_df) continue;
    w.key(e->first);
    w.u64(e->second.df);
  }
  maybe_flush();
  w.end_object();
  id_map("doc_lens", [](const DocKey& d) { return d.has_len; },
         [](const DocKey& d) { return d.len; });
  w.end_object();
}

FtsIndex FtsIndex::read_json(JsonReader& r) {
  expect_open(r, '{', "struct FtsIndex");
  FieldTracker t({"tokenizer", "postings", "post_idx", "next_seq", "id_to_seq", "seq_to_id",
                  "doc_count", "avg_doc_len", "df", "doc_lens"});
  FtsIndex idx;
  // Ids are resolved to keys after the whole object is read: the number of
  // each postings entry comes from id_to_seq, which follows postings.
  std::unordered_map<std::string, std::vector<std::pair<std::string, uint32_t>>> postings;
  std::unordered_map<std::string, uint32_t> id_to_seq, doc_lens;
  std::unordered_map<uint32_t, std::string> seq_to_id;
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (t.see(key)) {
      case 0: idx.tokenizer_ = read_str(r); break;
      case 1:
        read_map(r, [&](const std::string& term) {
          std::vector<std::pair<std::string, uint32_t>> list;
          expect_open(r, '[', "a sequence");
          r.begin_array();
          while (r.next_element()) {
            expect_open(r, '[', "a tuple of size 2");
            r.begin_array();
            size_t n = 0;
            std::string id;
            uint32_t tf = 0;
            while (r.next_element()) {
              if (n == 0)
                id = read_str(r);
              else if (n == 1)
                tf = read_u32(r);
              else
                throw JsonError{"invalid length 3, expected a tuple of size 2"};
              ++n;
            }
            if (n != 2) {
              throw JsonError{"invalid length " + std::to_string(n) +
                              ", expected a tuple of size 2"};
            }
            list.emplace_back(std::move(id), tf);
          }
          postings.insert_or_assign(term, std::move(list));
        });
        break;
      case 2:
        read_map(r, [&](const std::string& term) {
          std::vector<uint32_t> list;
          expect_open(r, '[', "a sequence");
          r.begin_array();
          while (r.next_element()) list.push_back(read_u32(r));
          Term& tm = idx.terms_[term];
          tm.post_idx = std::move(list);
          tm.has_post_idx = true;
        });
        break;
      case 3: idx.next_seq_ = read_u32(r); break;
      case 4:
        read_map(r, [&](const std::string& id) { id_to_seq.insert_or_assign(id, read_u32(r)); });
        break;
      case 5:
        read_map(r, [&](const std::string& digits) {
          uint32_t s = 0;
          auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s);
          if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            throw JsonError{"invalid value: string \"" + digits + "\", expected u32"};
          }
          seq_to_id.insert_or_assign(s, read_str(r));
        });
        break;
      case 6: idx.doc_count_ = read_uint(r, UINT64_MAX, "u64"); break;
      case 7: idx.avg_doc_len_ = read_f32(r); break;
      case 8:
        read_map(r, [&](const std::string& term) {
          uint32_t v = read_u32(r);
          Term& tm = idx.terms_[term];
          tm.df = v;
          tm.has_df = true;
        });
        break;
      case 9:
        read_map(r, [&](const std::string& id) { doc_lens.insert_or_assign(id, read_u32(r)); });
        break;
      default: r.skip_value();
    }
  }
  t.require({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});

  idx.kind_ = tokenizer_kind(idx.tokenizer_);
  for (auto& [id, s] : id_to_seq) {
    DocKey& k = idx.keys_[idx.intern(id)];
    k.has_seq = true;
    k.seq = s;
    k.entry_seqs.push_back(s);
    ++k.refs;
  }
  for (auto& [id, len] : doc_lens) {
    DocKey& k = idx.keys_[idx.intern(id)];
    k.has_len = true;
    k.len = len;
    ++k.refs;
  }
  for (auto& [s, id] : seq_to_id) {
    uint32_t key = idx.intern(id);
    idx.seq_to_key_.emplace(s, key);
    ++idx.keys_[key].refs;
  }
  for (auto& [term, list] : postings) {
    Term& tm = idx.terms_[term];
    tm.has_postings = true;
    tm.postings.reserve(list.size());
    for (auto& [id, tf] : list) {
      uint32_t key = idx.intern(id);
      DocKey& k = idx.keys_[key];
      ++k.refs;
      // An entry's number is its id's current one. That is exact for every
      // index this code wrote, except around a repeated id; a list whose
      // numbers then fail to ascend strictly is removed from by scanning.
      uint32_t s = k.has_seq ? k.seq : 0;
      if (!k.has_seq || (!tm.postings.empty() && tm.postings.back().seq >= s)) tm.by_seq = false;
      tm.postings.push_back(Posting{key, tf, s, 0});  // length set once all is read
      ++idx.posting_entries_;
    }
  }
  idx.finish_load();
  return idx;
}

}  // namespace tesk::engine
