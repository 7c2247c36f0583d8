#include "tesk/engine/index/graph_builder.h"

#include "tesk/engine/collection.h"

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

IndexCommit install_graph_commit(std::string column, std::shared_ptr<const ProximityGraph> graph) {
  return IndexCommit([column = std::move(column), g = std::move(graph)](Collection& c) {
    for (VectorSchema& v : c.schema.vectors) {
      if (v.name == column) {
        v.graph = g;
        return;
      }
    }
  });
}

}  // namespace tesk::engine
