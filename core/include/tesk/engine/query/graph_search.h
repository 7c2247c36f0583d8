// Candidate documents for a dense query from a column's proximity graph: seeds
// from the stored entry ids, a best-first beam search over the flat adjacency
// that stops once the candidate it pops cannot improve the ef best it holds
// (an expansion budget and a visited budget bound it besides), then the
// visited documents ranked by score. With an allowed set the walk passes
// through nodes it does not admit and counts only the admitted ones.
//
// The search never builds maps of ids. The caller resolves every node of the
// graph (a position in ProximityGraph's id table) to document slots through
// arrays it keeps up to date as documents are written:
//   vector_slot[node] — the last document with that id whose vector for the
//                       column is dense (any decodable variant), or kNoSlot;
//   doc_slot[node]    — the last document with that id, or kNoSlot.
// Vectors are read through a VectorSource by slot, decoded to floats.
//
// Results are deterministic: the candidate heap orders equal scores by id,
// byte-wise, greater first (node numbers are byte-order ranks), and the
// visited set is iterated in visit order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tesk/engine/index/proximity_graph.h"
#include "tesk/engine/query/query.h"

namespace tesk::engine {

inline constexpr uint32_t kNoSlot = UINT32_MAX;

class VectorSource {
 public:
  virtual ~VectorSource() = default;
  // The column's vector of the document at `slot` as floats. A quantized
  // vector is decoded into `scratch`; the view stays valid until `scratch`
  // changes or the collection is written.
  virtual std::span<const float> vector(uint32_t slot, std::vector<float>& scratch) const = 0;
  // A hint that vector(slot) will be asked for soon (the memory can be
  // fetched meanwhile); no effect on results.
  virtual void prefetch(uint32_t /*slot*/) const {}
  // The vector of `slot` when it is a row of the column's own length kept
  // in place (row_dim() floats), else nullptr; the same floats vector()
  // returns.
  virtual const float* row(uint32_t /*slot*/) const { return nullptr; }
  virtual size_t row_dim() const { return 0; }
};

// The optional allowed-id set of the equality pre-filter, asked by the slot
// of a document holding the id. A set that exists but is empty allows none.
class AllowedIds {
 public:
  virtual ~AllowedIds() = default;
  virtual bool allows(uint32_t doc_slot) const = 0;
};

struct GraphNodeResolver {
  std::span<const uint32_t> vector_slot;  // indexed by node, size graph.size()
  std::span<const uint32_t> doc_slot;     // indexed by node, size graph.size()
  const VectorSource* vectors = nullptr;
  // The first document in storage order that holds a dense vector in the
  // column, the seed of last resort: its node when its id is in the graph,
  // else kNoSlot with its id's slots in `fallback_*`. Absent when no
  // document holds such a vector.
  bool has_fallback = false;
  uint32_t fallback_node = ProximityGraph::kNone;
  uint32_t fallback_vector_slot = kNoSlot;
  uint32_t fallback_doc_slot = kNoSlot;
  // Optional packed copy of seed vectors (see GraphSlots): seed i is node
  // seed_node[i], copied from slot seed_slot[i], at
  // seed_floats[seed_offset[i], seed_offset[i + 1]). A seed_slot[i] other
  // than kNoSlot is the node's current vector_slot, and seed_doc_slot[i]
  // then its doc_slot (the owner clears seed_slot[i] when either changes),
  // so a seed read from the copy needs no lookup by node.
  std::span<const uint32_t> seed_node;
  std::span<const uint32_t> seed_slot;
  std::span<const uint32_t> seed_doc_slot;
  std::span<const uint32_t> seed_offset;
  const float* seed_floats = nullptr;
  // Optional blocks of every node's vector and neighbours (see
  // GraphSlots): node i's vector at node_block[i * node_stride] (node_dim
  // floats) while node_ok[i] is set, its neighbour count and neighbours
  // after it; other nodes' vectors are read through `vectors`.
  const uint32_t* node_block = nullptr;
  const uint8_t* node_ok = nullptr;
  const float* node_norm2 = nullptr;  // GraphSlots::node_norm2
  size_t node_stride = 0;
  size_t node_dim = 0;
};

// A seed or visited node: a graph node, or the one outside node
// (kOutsideNode) standing for a fallback seed whose id the graph lacks.
inline constexpr uint32_t kOutsideNode = UINT32_MAX - 1;

// Seeds: the `entry_ids` that have a vector, in order; else `entry_id` when it
// has one; else the fallback seed; none when no document has a vector.
std::vector<uint32_t> collect_seeds(const ProximityGraph& g, const GraphNodeResolver& r);

// The visited nodes, in visit order.
std::vector<uint32_t> expand_graph(const ProximityGraph& g, std::span<const uint32_t> seeds,
                                   uint64_t ef, std::span<const float> query, uint32_t metric,
                                   const GraphNodeResolver& r, const AllowedIds* allowed);

struct GraphCandidate {
  float score;
  uint32_t doc_slot;
  // The score is that of the document's own vector (the node's vector is
  // that of its document), so a caller need not compute it again.
  bool own_vector = false;
};

// The beam width of a merged parameter: the first present of `ef`,
// `ef_construction`, `search_list_size`, `list_size`; `limit` when that key
// is no unsigned integer or none is present.
uint64_t graph_beam_width(const MergedParam& merged, uint64_t limit);

// Whether the merged `type` names a graph-searchable index.
bool graph_search_type(const MergedParam& merged);

// The whole search. nullopt when it does not apply (type not a graph kind,
// query not dense, no graph, no dense vector map, no seed); otherwise the
// candidates best first (score descending, visit order on ties, a NaN score
// last), at most max(limit, 1) of them. `graph` is the column's graph, or
// nullptr when its metadata holds none whose `adj` is an object.
std::optional<std::vector<GraphCandidate>> graph_candidate_docs(
    const MergedParam& merged, const ProximityGraph* graph, std::span<const float> query,
    bool query_is_dense, bool has_dense_map, uint32_t metric, uint64_t limit,
    const GraphNodeResolver& r, const AllowedIds* allowed);

}  // namespace tesk::engine
