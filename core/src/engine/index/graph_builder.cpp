/*
 * Collects each document's id with its dense vector from the given column, skipping documents
 * whose vector there is of another kind.
 */
#include "tesk/engine/index/graph_builder.h"

namespace tesk::engine {

std::vector<GraphNode> collect_dense_nodes(const DocStore& docs, const std::string& column) {
  std::vector<GraphNode> nodes;
  // An upper bound: skipped documents leave capacity unused.
  nodes.reserve(docs.size());
  docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    VectorView v = docs.vector_view(slot, column);
    if (v.kind != VectorView::Kind::Dense) return;
    nodes.push_back(GraphNode{d.id, v.dense});
  });
  return nodes;
}

}  // namespace tesk::engine
