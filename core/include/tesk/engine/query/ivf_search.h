// IVF candidate search: ranks the coarse centroids by distance to the query,
// probes the nearest lists and proposes their documents. It never scores:
// the executor re-scores, filters and ranks what it returns.
//
// Two paths:
// - fast: the column's stored centroids and posting lists (cached in memory,
//   ivf_structure.h), with posting ids resolved to slots;
// - slow: no usable stored structure (declared but never built, dropped, or
//   malformed), so the current documents are clustered with one k-means
//   round at query time. The clustering depends on the documents, the
//   offset, n_list and the allowed set, never on the query, so it is cached
//   and reused until the caller's write generation changes.
//
// Every distance is the squared Euclidean distance over the common prefix,
// whatever the column's metric.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/engine/index/ivf.h"
#include "tesk/json.h"

namespace tesk::engine {

class MergedParam;
class IvfStructure;
struct CollectionData;

// What the search reads of the collection, by slot. Live slots in ascending
// order are storage order.
class IvfDocSource {
 public:
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  virtual ~IvfDocSource() = default;
  virtual uint32_t slot_count() const = 0;
  virtual bool is_live(uint32_t slot) const = 0;
  // The slot of the last live document with this id (the document a posting
  // id stands for); kNoSlot when no live document has it.
  virtual uint32_t last_slot(std::string_view id) const = 0;
  // The column vector the query's dense vector map holds for the id of the
  // document in `slot`: the decoded floats of the last live document with
  // that id whose column vector is dense in any encoding; nullopt when none
  // has one. The span may point into `scratch` and lives until the next call
  // with the same scratch.
  virtual std::optional<std::span<const float>> mapped_vector(
      uint32_t slot, std::vector<float>& scratch) const = 0;
  // The column's contiguous float row of the document in `slot` (the floats
  // the executor scores), or null when it has none; with its length.
  virtual const float* dense_row(uint32_t /*slot*/) const { return nullptr; }
  virtual uint32_t row_dim() const { return 0; }
};

// The adapter over the current document store. The query's column is fixed
// at construction.
class CollectionIvfSource final : public IvfDocSource {
 public:
  CollectionIvfSource(const CollectionData& c, std::string column);
  uint32_t slot_count() const override;
  bool is_live(uint32_t slot) const override;
  uint32_t last_slot(std::string_view id) const override;
  std::optional<std::span<const float>> mapped_vector(uint32_t slot,
                                                      std::vector<float>& scratch) const override;
  const float* dense_row(uint32_t slot) const override;
  uint32_t row_dim() const override;

 private:
  const CollectionData& c_;
  std::string column_;
};

// What IVF searches on one collection's documents keep between queries: the
// posting ids resolved to slots, the probed rows copied in posting order,
// and the slow path's clustering. Owned by the collection beside its
// documents; a copied collection starts without any.
class IvfSearchCache {
 public:
  IvfSearchCache();
  ~IvfSearchCache();
  IvfSearchCache(const IvfSearchCache&);
  IvfSearchCache& operator=(const IvfSearchCache&);
  void clear();

  struct State;  // defined by the search
  std::unique_ptr<State> state;
};

struct IvfSearchRequest {
  // The merged parameter object (column metadata with the query's parameter
  // laid over it).
  const MergedParam* merged = nullptr;
  // The column's built lists (VectorSchema::ivf), or null.
  std::shared_ptr<const IvfStructure> column_structure;
  std::string_view column;
  // The query vector; a sparse query makes the search decline.
  bool sparse_query = false;
  std::span<const float> query;
  uint64_t offset = 0;  // documents the slow path skips (the plan's offset)
  uint64_t limit = 1;   // at most this many candidates
  // The pre-filter's allowed documents as ascending slots holding every live
  // slot of each allowed id; null when there is no pre-filter (an empty
  // vector admits nothing).
  const std::vector<uint32_t>* allowed_slots = nullptr;
  // The query's filters as a test of a slot (the allowed set included), or
  // empty without filters. With one, only matching documents are proposed
  // and counted, and lists past the nprobe nearest are probed until as many
  // matching documents are found as the nprobe nearest lists hold.
  std::function<bool(uint32_t)> matches;
  // With filters: the matching documents in storage order when they are
  // few against `width` (the documents a search would propose), else
  // nullopt. The fast path then proposes them instead of probing.
  std::function<std::optional<std::vector<uint32_t>>(uint64_t width)> exact_when_few;
  // What searches on these documents keep between queries (null: nothing
  // is kept), and the version of the documents: it must change whenever a
  // document is written, replaced or removed.
  const IvfSearchCache* cache = nullptr;
  uint64_t write_generation = 0;
};

enum class IvfPath { Fast, Slow };

struct IvfCandidates {
  // Candidate slots in probe order; a slot can repeat when its id is listed
  // more than once (duplicate ids in the posting lists).
  std::vector<uint32_t> slots;
  IvfPath path = IvfPath::Fast;
  // Either empty or one entry per slot: a copy of the slot's column row
  // (the same floats, laid out in posting order so that probing a list
  // reads memory in sequence), or null where the caller reads the row
  // itself. Valid while `hold` is.
  std::vector<const float*> rows;
  std::shared_ptr<const void> hold;
  // The slots are every matching document (exact_when_few answered), not
  // a probe's result.
  bool exact = false;
};

// The IVF candidate search. nullopt when it does not apply: the merged
// parameter is not an object with "type" "ivf" or 2, n_list (an unsigned
// integer, else 0) is at most 1, the query is sparse, or the stored
// centroids hold none of the query's length. nprobe is "nprobe" when a
// non-zero unsigned integer, else the ceiling of the square root of n_list.
// An applied search may return no candidates (empty lists, an empty allowed
// set, no dense vectors).
//
// Call under the collection's reader lock; safe from several threads. The
// slow path's clustering runs on the global worker pool, so this must not be
// called from a task of that pool (it would wait for itself).
std::optional<IvfCandidates> ivf_candidate_docs(const IvfSearchRequest& request,
                                                const IvfDocSource& docs);

struct IvfProbe {
  float distance;
  uint32_t position;
};

// The rows' distances to the query, ascending (a NaN distance after every
// number, the earlier row first on ties), cut to `count`.
std::vector<IvfProbe> sorted_centroid_probes(const FloatRows& centroids,
                                             std::span<const float> query, size_t count);

// ceil(sqrt(n)) in integers.
uint64_t ceil_sqrt_u64(uint64_t n);


}  // namespace tesk::engine
