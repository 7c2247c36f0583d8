// A built IVF index as the collection holds it: centroids as one float
// matrix, posting lists as arrays of id numbers.
//
// The schema file stores it in the column's index metadata as two JSON
// arrays ("coarse_centroids", "postings"). In memory the arrays never live
// as JSON values: they are read into this structure when the schema is
// loaded or the index is built, held beside the metadata
// (VectorSchema::ivf), shared immutably by queries, statistics and schema
// copies, and written back at their keys' places when the schema is saved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tesk/engine/index/ivf.h"
#include "tesk/json.h"
#include "tesk/model.h"

namespace tesk::engine {

struct IvfIdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class IvfStructure {
 public:
  // Every stored centroid, each JSON number converted to a 32-bit float.
  FloatRows centroids;

  size_t list_count() const { return list_offsets_.size() - 1; }
  // The id numbers of posting list i, in stored order.
  std::span<const uint32_t> list(size_t i) const {
    return {entries_.data() + list_offsets_[i], list_offsets_[i + 1] - list_offsets_[i]};
  }
  // Position of list i's first entry among all entries (lists back to back).
  size_t list_start(size_t i) const { return list_offsets_[i]; }
  size_t entry_count() const { return entries_.size(); }
  // Distinct ids, numbered in first-seen order over the lists.
  size_t id_count() const { return id_text_.size(); }
  std::string_view id_text(uint32_t number) const { return *id_text_[number]; }
  std::optional<uint32_t> id_number(std::string_view id) const;

  // What the statistics report: centroids stored, ids over all lists.
  uint64_t centroid_count() const { return centroids.size(); }
  uint64_t posting_entry_count() const { return entries_.size(); }

  // Appends one list of ids; used while parsing and building.
  template <class Ids>
  void add_list(const Ids& ids) {
    for (std::string_view id : ids) add_entry(id);
    list_offsets_.push_back(static_cast<uint32_t>(entries_.size()));
  }

  // The stored "coarse_centroids" value, kept only when its numbers would
  // not be written back as they were read from the floats (integers, or
  // numbers a float does not hold exactly); null otherwise.
  std::shared_ptr<const Json> verbatim_centroids;

  // The same centroids, lists and ids.
  bool same_as(const IvfStructure& o) const;

 private:
  void add_entry(std::string_view id);

  std::vector<uint32_t> list_offsets_{0};
  std::vector<uint32_t> entries_;
  // Node-based map: the key strings never move, so id_text_ can point at them.
  std::unordered_map<std::string, uint32_t, IvfIdHash, std::equal_to<>> numbers_;
  std::vector<const std::string*> id_text_;
};

// An array of arrays of numbers, each converted to a 32-bit float; nullopt
// for any other shape.
std::optional<FloatRows> parse_centroids(const Json& value);
// An array of arrays of strings; nullopt for any other shape.
std::optional<std::vector<std::vector<std::string_view>>> parse_postings(const Json& value);

// The structure of the two values, or null when either is absent or does
// not parse.
std::shared_ptr<const IvfStructure> parse_ivf_structure(const Json* centroids,
                                                        const Json* postings);
// The structure of a fresh build.
std::shared_ptr<const IvfStructure> make_ivf_structure(
    FloatRows centroids, const std::vector<std::vector<std::string>>& postings);

// The two arrays in their stored form, as values and streamed.
Json ivf_centroids_json(const IvfStructure& s);
Json ivf_postings_json(const IvfStructure& s);
void write_ivf_centroids(JsonWriter& w, const IvfStructure& s);
void write_ivf_postings(JsonWriter& w, const IvfStructure& s);

// Moves a vector column's "coarse_centroids" and "postings" out of its
// index metadata into `v.ivf` when both are present and parse. Arrays that
// do not parse stay in the metadata as they are (a search ignores them);
// without both keys `v.ivf` is left as it is.
void absorb_ivf_lists(VectorSchema& v);

// Counts for the statistics of IVF arrays left in metadata because they do
// not parse: the length of "coarse_centroids" and the number of elements of
// the arrays inside "postings".
struct IvfCounts {
  uint64_t centroids = 0;
  uint64_t posting_entries = 0;
};
IvfCounts ivf_counts_of(const Json& meta);

}  // namespace tesk::engine
