// HNSW graph construction over the dense vectors of one column.
//
// A full multi-layer graph is built in memory; only its bottom layer is kept
// (as the column's `graph.adj`), with a small set of well-spread seeds chosen
// by choose_hnsw_entry_ids. The result is a pure function of the node list:
// node levels derive from node positions, every tie has a fixed winner, and
// all distances go through the deterministic kernels, so the same vectors in
// the same order give the same graph byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tesk/engine/index/proximity_graph.h"
#include "tesk/error.h"

namespace tesk::engine {

// One node: a document id and its dense vector, borrowed from the caller for
// the duration of the call. Node numbers are positions in the node list,
// which is in document storage order and holds only Dense vectors.
struct GraphNode {
  std::string_view id;
  std::span<const float> vec;
};

// Node levels: a hash of the position, capped at kMaxHnswLevel (with m = 1
// the level multiplier is 1e10 and uncapped levels would be astronomical;
// for m >= 2 no level comes near the cap).
inline constexpr uint32_t kMaxHnswLevel = 64;
uint32_t hnsw_node_level(uint64_t position, uint64_t m);

// Reference forms of the build's pieces over plain lists (the build itself
// uses the same rules on its array layers). `layer` maps a node number to its
// neighbour list (empty when the node has none on that layer).
std::vector<uint32_t> hnsw_search_layer(std::span<const GraphNode> nodes,
                                        const std::vector<std::vector<uint32_t>>& layer,
                                        uint32_t entry, std::span<const float> query, size_t ef,
                                        uint32_t metric);
std::vector<uint32_t> select_neighbors_heuristic(std::span<const GraphNode> nodes, uint32_t base,
                                                 std::span<const uint32_t> candidates, size_t m,
                                                 uint32_t metric);

// The seed nodes, best first: the medoid of the eligible nodes (those whose
// length equals node 0's), every other eligible node sharing its id, then
// farthest-point picks up to min(c, max(8, ceil(sqrt(c)))) seeds.
std::vector<uint32_t> choose_hnsw_entry_nodes(std::span<const GraphNode> nodes);
std::vector<std::string_view> choose_hnsw_entry_ids(std::span<const GraphNode> nodes,
                                                    uint32_t metric);

// The bottom layer as a graph: adjacency by document id (a repeated id keeps
// the later node's list) and the seed ids. m = 0 fails with InvalidArgument
// "hnsw m must be > 0". The insertion search keeps the max(ef_construction,
// m, 16) best nodes: wider finds better neighbours and costs build time.
// Single-threaded.
Result<GraphPtr> build_hnsw_graph(std::span<const GraphNode> nodes, uint64_t m, uint32_t metric,
                                  uint64_t ef_construction = 0);

// The same assembly from node-numbered lists (shared with other graph builds).
GraphPtr graph_from_node_lists(std::span<const GraphNode> nodes,
                               const std::vector<std::vector<uint32_t>>& adj,
                               std::span<const uint32_t> entry_nodes);

}  // namespace tesk::engine
