// The in-memory form of a built IVF index: centroids as one float matrix,
// posting lists as arrays of id numbers.
//
// The persisted form lives in the column's index metadata as JSON arrays
// ("coarse_centroids", "postings"). Walking a JSON DOM per query is slow, so
// the arrays are converted once and shared immutably by every query and by
// the statistics. A process-wide cache maps a metadata object to its
// structure; see ivf_structure_for for how a rebuilt object is told apart
// from the one it replaced.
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

  // Appends one list of ids; used while parsing.
  void add_list(const std::vector<std::string_view>& ids);

 private:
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

// The structure of the two values, or null when either does not parse.
// Uncached.
std::shared_ptr<const IvfStructure> parse_ivf_structure(const Json* centroids,
                                                        const Json* postings);

// The structure of a metadata object's "coarse_centroids" and "postings",
// null when either is absent or malformed. Cached: repeated calls on the same
// unchanged object return the same structure without re-reading the arrays.
//
// The cache is keyed by the identity of the two JSON values (their
// addresses) together with a fingerprint of their shape (list counts and
// lengths, the first and last element of every list) that is checked on
// each call at a cost of a few reads per list. A rebuild replaces the
// metadata object, and a replacement that happens to land at the same
// addresses still differs in its fingerprint unless it holds the same
// clustering; either way the entry no longer matches and is re-read.
//
// Only pass metadata that stays alive and unchanged while the caller holds
// the collection's lock; a transient object (a query's own parameter) goes
// through parse_ivf_structure instead.
std::shared_ptr<const IvfStructure> ivf_structure_for(const Json& meta);

// Reads a column's IVF arrays into `v.ivf` (or clears it when index_param
// holds none that parse). Called wherever index_param is loaded or built.
void attach_ivf_structure(VectorSchema& v);

// The structure of a column's IVF arrays: the attached one when index_param
// still holds the values it was read from (two lookups), else the cached
// structure of whatever it holds now (ivf_structure_for); null when the
// column has no usable arrays.
std::shared_ptr<const IvfStructure> column_ivf_structure(const VectorSchema& v);

// Counts for the statistics of one IVF metadata object: the length of
// "coarse_centroids" and the number of elements of the arrays inside
// "postings". Taken from the cached structure when the arrays parse; a
// malformed value is counted directly from the JSON.
struct IvfCounts {
  uint64_t centroids = 0;
  uint64_t posting_entries = 0;
};
IvfCounts ivf_counts_of(const Json& meta);

// Empties the process-wide cache (tests).
void clear_ivf_structure_cache();

}  // namespace tesk::engine
