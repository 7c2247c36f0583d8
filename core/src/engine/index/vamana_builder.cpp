/*
 * Builds a Vamana graph index from index metadata. It reads the metric, then the degree, list
 * size, alpha and saturation settings (each with a default), collects the dense vectors of the
 * context's column, and returns the built graph or the first error.
 */
#include "tesk/engine/index/vamana_builder.h"

#include "tesk/engine/index/graph_builder.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

Result<BuiltIndex> build_vamana_index(const IndexBuildContext& ctx, Json& meta) {
  auto metric = index_meta::read_metric_type(meta);
  if (!metric.ok()) return std::move(metric).error();
  VamanaParams params;
  params.max_degree = index_meta::read_u64(meta, {"max_degree"}, 64);
  params.list_size = index_meta::read_u64(meta, {"search_list_size", "list_size"}, 100);
  params.alpha = index_meta::read_f64(meta, {"alpha"}, 1.2);
  params.saturate = index_meta::read_bool(meta, {"saturate_graph"}, false);
  // The graph builder takes the metric as its raw integer value, not as the enum.
  params.metric = static_cast<uint32_t>(*metric);
  std::vector<GraphNode> nodes = collect_dense_nodes(ctx.docs, ctx.column);
  auto graph = build_vamana_graph(nodes, params);
  if (!graph.ok()) return std::move(graph).error();
  BuiltIndex built;
  built.graph = std::move(*graph);
  return built;
}

}  // namespace tesk::engine
