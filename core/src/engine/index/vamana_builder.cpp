#include "tesk/engine/index/vamana_builder.h"

#include "tesk/engine/collection.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

std::vector<GraphNode> collect_dense_nodes(const Collection& c, const std::string& column) {
  std::vector<GraphNode> nodes;
  nodes.reserve(c.docs.size());
  c.docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    VectorView v = c.docs.vector_view(slot, column);
    if (v.kind != VectorView::Kind::Dense) return;
    nodes.push_back(GraphNode{d.id, v.dense});
  });
  return nodes;
}

Result<IndexCommit> build_vamana_index(const IndexBuildContext& ctx, Json& meta) {
  auto metric = index_meta::read_metric_type(meta);
  if (!metric.ok()) return std::move(metric).error();
  VamanaParams params;
  params.max_degree = index_meta::read_u64(meta, {"max_degree"}, 64);
  params.list_size = index_meta::read_u64(meta, {"search_list_size", "list_size"}, 100);
  params.alpha = index_meta::read_f64(meta, {"alpha"}, 1.2);
  params.saturate = index_meta::read_bool(meta, {"saturate_graph"}, false);
  params.metric = static_cast<uint32_t>(*metric);
  std::vector<GraphNode> nodes = collect_dense_nodes(ctx.collection, ctx.column);
  auto graph = build_vamana_graph(nodes, params);
  if (!graph.ok()) return std::move(graph).error();
  std::string column = ctx.column;
  return IndexCommit([column, g = std::move(*graph)](Collection& c) {
    for (VectorSchema& v : c.schema.vectors) {
      if (v.name == column) {
        v.graph = g;
        return;
      }
    }
  });
}

}  // namespace tesk::engine
