// Pieces the graph builder plug-ins (HNSW, Vamana, DiskANN) share: the nodes
// a build reads and the commit that installs a built graph.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tesk/engine/index/hnsw.h"
#include "tesk/engine/schema/index_ops.h"

namespace tesk::engine {

// The nodes of a graph build: every document whose vector for the column is
// stored as Dense 32-bit floats, in storage order; quantized and sparse
// vectors are not nodes. The spans borrow the store, which the writer lock
// keeps unchanged during the build.
std::vector<GraphNode> collect_dense_nodes(const Collection& c, const std::string& column);

// The commit that installs `graph` as the column's VectorSchema::graph (the
// "graph" member of its metadata, held outside the JSON value).
IndexCommit install_graph_commit(std::string column, std::shared_ptr<const ProximityGraph> graph);

}  // namespace tesk::engine
