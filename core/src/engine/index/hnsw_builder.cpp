/*
 * Builds an HNSW index from the metadata's metric, m and ef_construction and the column's dense
 * vectors, returning the graph as the index; metric-reading and build errors pass back unchanged.
 */
#include "tesk/engine/index/hnsw_builder.h"

#include <vector>

#include "tesk/engine/index/graph_builder.h"
#include "tesk/engine/index/hnsw.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

Result<BuiltIndex> build_hnsw_index(const IndexBuildContext& ctx, Json& meta) {
  auto metric = index_meta::read_metric_type(meta);
  if (!metric.ok()) return std::move(metric).error();
  uint64_t m = index_meta::read_u64(meta, {"m", "max_degree"}, 16);
  // A default of 0 is accepted: the builder raises ef to at least m and 16.
  uint64_t ef_construction = index_meta::read_u64(meta, {"ef_construction"}, 0);
  std::vector<GraphNode> nodes = collect_dense_nodes(ctx.docs, ctx.column);
  auto graph = build_hnsw_graph(nodes, m, static_cast<uint32_t>(*metric), ef_construction);
  if (!graph.ok()) return std::move(graph).error();
  BuiltIndex built;
  built.graph = std::move(*graph);
  return built;
}

}  // namespace tesk::engine
