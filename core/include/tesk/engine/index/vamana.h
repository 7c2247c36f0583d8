// Vamana graph construction: a single-layer proximity graph over the dense
// vectors of one column, pruned with the robust-prune rule and its
// distance-ratio parameter alpha.
//
// Every node's candidate pool is exact: its nearest eligible nodes by
// vamana_dist over all other eligible nodes (ties by node number). The pools
// are found in parallel on the global worker pool with a blocked distance
// prefilter (see vamana_pool.cpp) whose survivors are re-evaluated with the
// exact kernel, so the graph is the same whatever the number of threads: the
// same vectors in the same order always give the same adjacency and seeds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tesk/engine/index/hnsw.h"
#include "tesk/engine/index/proximity_graph.h"
#include "tesk/error.h"

namespace tesk::engine {

// The distance the Vamana build prunes with (and the HNSW build orders
// over-full lists by): squared Euclidean distance over the common prefix
// for L2 and MIPSL2; the cosine distance 1 - dot / (|a| |b|) otherwise (1.0
// when a norm is 0).
float vamana_dist(std::span<const float> a, std::span<const float> b, uint32_t metric);

struct VamanaParams {
  uint64_t max_degree = 64;  // R
  uint64_t list_size = 100;  // L; the pools hold max(L, R) candidates
  double alpha = 1.2;        // a value <= 0 is replaced by 1.2
  uint64_t maxc = 0;         // candidates examined per prune; 0 means 750
  bool saturate = false;
  uint32_t metric = 2;
};

// A candidate of a prune: a node and its vamana_dist to the base node.
struct VamanaCandidate {
  uint32_t node;
  float dist;
};

// Robust prune of `cands` (sorted by distance, ascending) around base node
// `p`: at most `r` node numbers. The first min(max(maxc, 1), size) candidates
// take part in the occlusion passes; saturation (alpha > 1 only) fills the
// result up to r from all candidates in order.
std::vector<uint32_t> robust_prune(uint32_t p, std::span<const VamanaCandidate> cands,
                                   std::span<const GraphNode> nodes, double alpha, size_t r,
                                   size_t maxc, bool saturate, uint32_t metric);

// The graph over node numbers of `nodes`: a neighbour list per node (empty
// for nodes whose vector length differs from node 0's, which take no part)
// and the seed nodes. max_degree 0 fails with InvalidArgument
// "vamana max_degree must be > 0".
struct VamanaLists {
  std::vector<std::vector<uint32_t>> adj;
  std::vector<uint32_t> entry_nodes;
};
Result<VamanaLists> build_vamana_lists(std::span<const GraphNode> nodes, const VamanaParams& params);

// The same graph keyed by document id (a repeated id keeps the later node's
// list; nodes left out of the graph have no entry), in the form the graph
// search reads.
Result<GraphPtr> build_vamana_graph(std::span<const GraphNode> nodes, const VamanaParams& params);

// Candidate pools: for every node of `nodes` (all of one length), the first
// min(lb, n - 1) other nodes ordered by (vamana_dist, node number).
// `sink(p, pool)` is called once per node, possibly from several worker
// threads at once (for distinct p). The fast form prefilters with blocked
// distance tiles; the reference form evaluates every pair with the kernel.
using VamanaPoolSink = void (*)(void* ctx, uint32_t p, std::vector<VamanaCandidate>& pool);
void vamana_candidate_pools(std::span<const GraphNode> nodes, size_t lb, uint32_t metric,
                            VamanaPoolSink sink, void* ctx);
std::vector<VamanaCandidate> vamana_candidate_pool_reference(std::span<const GraphNode> nodes,
                                                             uint32_t p, size_t lb,
                                                             uint32_t metric);

}  // namespace tesk::engine
