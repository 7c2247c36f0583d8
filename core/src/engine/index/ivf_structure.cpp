// The in-memory IVF structure: its parsing from and writing to the stored
// arrays, and its place beside a column's index metadata.
#include "tesk/engine/index/ivf_structure.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tesk/index_meta.h"

namespace tesk::engine {

std::optional<uint32_t> IvfStructure::id_number(std::string_view id) const {
  auto it = numbers_.find(id);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

// On first sight an id gets the next number, which is the size of id_text_, and id_text_ stores a
// pointer to the key held in numbers_. Every call appends the number, so "a","b","a" gives
// entries_ {0,1,0} and id_text_ {"a","b"}.
void IvfStructure::add_entry(std::string_view id) {
  auto [it, inserted] = numbers_.try_emplace(std::string(id), 0u);
  if (inserted) {
    it->second = static_cast<uint32_t>(id_text_.size());
    id_text_.push_back(&it->first);
  }
  entries_.push_back(it->second);
}

// Ids are compared by number and by text; numbers follow first-seen order, so equal lists give
// equal numbers.
bool IvfStructure::same_as(const IvfStructure& o) const {
  if (list_offsets_ != o.list_offsets_ || entries_ != o.entries_ ||
      id_text_.size() != o.id_text_.size() || centroids.size() != o.centroids.size()) {
    return false;
  }
  for (size_t i = 0; i < id_text_.size(); ++i) {
    if (*id_text_[i] != *o.id_text_[i]) return false;
  }
  for (size_t i = 0; i < centroids.size(); ++i) {
    auto a = centroids.row(i), b = o.centroids.row(i);
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
  }
  // Presence must match first; this compares whether each side has a verbatim copy.
  if (!verbatim_centroids != !o.verbatim_centroids) return false;
  return !verbatim_centroids || *verbatim_centroids == *o.verbatim_centroids;
}

namespace {

// A JSON number as a 32-bit float, converted straight from its own kind so
// that a large integer rounds once.
float number_to_f32(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned: return static_cast<float>(v.get<uint64_t>());
    case Json::value_t::number_integer: return static_cast<float>(v.get<int64_t>());
    default: return static_cast<float>(v.get<double>());
  }
}

// Whether writing the parsed floats back gives the value's own text: every
// number is a floating-point JSON number that a float holds exactly.
bool written_back_as_read(const Json& centroids) {
  // An integer-typed number fails is_number_float, and a value such as 0.1 fails the float round
  // trip. Either case keeps a verbatim copy, while a value such as 0.5 passes.
  for (const Json& c : centroids) {
    for (const Json& x : c) {
      if (!x.is_number_float()) return false;
      double d = x.get<double>();
      if (static_cast<double>(static_cast<float>(d)) != d) return false;
    }
  }
  return true;
}

}  // namespace

// Two passes: the first checks every element and counts the floats, so a single bad element
// rejects the whole value and the rows are reserved exactly. Rows may differ in length, and []
// gives zero rows.
std::optional<FloatRows> parse_centroids(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  size_t floats = 0;
  for (const Json& c : value) {
    if (!c.is_array()) return std::nullopt;
    for (const Json& x : c) {
      // A number beyond the 32-bit range is refused like a non-number: as
      // infinity it would be written back as null.
      if (!x.is_number() || std::isinf(number_to_f32(x))) return std::nullopt;
    }
    floats += c.size();
  }
  FloatRows rows;
  rows.reserve(value.size(), floats);
  std::vector<float> row;
  for (const Json& c : value) {
    row.clear();
    for (const Json& x : c) row.push_back(number_to_f32(x));
    rows.push_back(row);
  }
  return rows;
}

// The views point into the strings inside value, so the result must not outlive value or any
// change to it.
std::optional<std::vector<std::vector<std::string_view>>> parse_postings(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::vector<std::string_view>> out;
  out.reserve(value.size());
  for (const Json& list : value) {
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string_view>& ids = out.emplace_back();
    ids.reserve(list.size());
    for (const Json& id : list) {
      if (!id.is_string()) return std::nullopt;
      ids.push_back(id.get_ref<const std::string&>());
    }
  }
  return out;
}

std::shared_ptr<const IvfStructure> parse_ivf_structure(const Json* centroids,
                                                        const Json* postings) {
  // A null member, or a failure in either parse, gives nullptr.
  if (!centroids || !postings) return nullptr;
  std::optional<FloatRows> rows = parse_centroids(*centroids);
  if (!rows) return nullptr;
  auto lists = parse_postings(*postings);
  if (!lists) return nullptr;
  auto s = std::make_shared<IvfStructure>();
  s->centroids = std::move(*rows);
  for (const auto& ids : *lists) s->add_list(ids);
  // The verbatim copy is kept only when the floats would not write back the text that was read.
  if (!written_back_as_read(*centroids)) s->verbatim_centroids = std::make_shared<const Json>(*centroids);
  return s;
}

// Built from typed data, so there is no verbatim copy and writing always uses the float values.
std::shared_ptr<const IvfStructure> make_ivf_structure(
    FloatRows centroids, const std::vector<std::vector<std::string>>& postings) {
  auto s = std::make_shared<IvfStructure>();
  s->centroids = std::move(centroids);
  for (const auto& ids : postings) s->add_list(ids);
  return s;
}

Json ivf_centroids_json(const IvfStructure& s) {
  if (s.verbatim_centroids) return *s.verbatim_centroids;
  Json out = Json::array();
  for (size_t i = 0; i < s.centroids.size(); ++i) {
    Json row = Json::array();
    // Widening float to double is exact, so each written number is the stored float's value.
    for (float x : s.centroids.row(i)) row.push_back(static_cast<double>(x));
    out.push_back(std::move(row));
  }
  return out;
}

// Each list's numbers are mapped back to their id text; a repeated id is written once for each
// entry.
Json ivf_postings_json(const IvfStructure& s) {
  Json out = Json::array();
  for (size_t l = 0; l < s.list_count(); ++l) {
    Json ids = Json::array();
    for (uint32_t n : s.list(l)) ids.push_back(std::string(s.id_text(n)));
    out.push_back(std::move(ids));
  }
  return out;
}

// Streaming counterpart of ivf_centroids_json, with the same order and the same use of the
// verbatim copy.
void write_ivf_centroids(JsonWriter& w, const IvfStructure& s) {
  if (s.verbatim_centroids) {
    w.value(*s.verbatim_centroids);
    return;
  }
  w.begin_array();
  for (size_t i = 0; i < s.centroids.size(); ++i) {
    w.begin_array();
    for (float x : s.centroids.row(i)) w.f64(static_cast<double>(x));
    w.end_array();
  }
  w.end_array();
}

void write_ivf_postings(JsonWriter& w, const IvfStructure& s) {
  w.begin_array();
  for (size_t l = 0; l < s.list_count(); ++l) {
    w.begin_array();
    for (uint32_t n : s.list(l)) w.string(s.id_text(n));
    w.end_array();
  }
  w.end_array();
}

// Does nothing unless both keys are present and both parse, so a malformed pair stays in
// index_param as plain JSON.
void absorb_ivf_lists(VectorSchema& v) {
  if (!v.index_param || !v.index_param->is_object()) return;
  auto centroids = v.index_param->find("coarse_centroids");
  auto postings = v.index_param->find("postings");
  if (centroids == v.index_param->end() || postings == v.index_param->end()) return;
  std::shared_ptr<const IvfStructure> s = parse_ivf_structure(&*centroids, &*postings);
  if (!s) return;
  v.ivf = std::move(s);
  // Erasing comes only after parsing, because the posting views point into index_param until
  // add_list has copied the ids.
  v.index_param->erase("coarse_centroids");
  v.index_param->erase("postings");
}

// Counts come straight from the raw metadata without building a structure; a posting member that
// is not an array adds nothing.
IvfCounts ivf_counts_of(const Json& meta) {
  IvfCounts counts;
  const Json* centroids = index_meta::find(meta, "coarse_centroids");
  if (centroids && centroids->is_array()) counts.centroids = centroids->size();
  const Json* postings = index_meta::find(meta, "postings");
  if (postings && postings->is_array()) {
    for (const Json& list : *postings) {
      if (list.is_array()) counts.posting_entries += list.size();
    }
  }
  return counts;
}

}  // namespace tesk::engine
