#include "tesk/engine/index/hnsw_builder.h"

#include <vector>

#include "tesk/engine/collection.h"
#include "tesk/engine/index/hnsw.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

namespace {

// Only Dense vectors become nodes; quantized and sparse ones do not. The
// spans borrow the store's rows, which do not change during the build (the
// caller holds the writer lock).
std::vector<GraphNode> collect_hnsw_nodes(const Collection& c, const std::string& column) {
  std::vector<GraphNode> nodes;
  nodes.reserve(c.docs.size());
  c.docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    VectorView v = c.docs.vector_view(slot, column);
    if (v.kind != VectorView::Kind::Dense) return;
    nodes.push_back(GraphNode{d.id, v.dense});
  });
  return nodes;
}

}  // namespace

Result<IndexCommit> build_hnsw_index(const IndexBuildContext& ctx, Json& meta) {
  auto metric = index_meta::read_metric_type(meta);
  if (!metric.ok()) return std::move(metric).error();
  uint64_t m = index_meta::read_u64(meta, {"m", "max_degree"}, 16);
  std::vector<GraphNode> nodes = collect_hnsw_nodes(ctx.collection, ctx.column);
  auto graph = build_hnsw_graph(nodes, m, static_cast<uint32_t>(*metric));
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
