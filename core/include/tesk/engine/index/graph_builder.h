// Pieces the graph builder plug-ins (HNSW, Vamana, DiskANN) share: the nodes
// a build reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tesk/engine/index/hnsw.h"
#include "tesk/engine/index/families.h"

namespace tesk::engine {

// The nodes of a graph build: every document whose vector for the column is
// stored as Dense 32-bit floats, in storage order; quantized and sparse
// vectors are not nodes. The spans borrow the store, which the writer lock
// keeps unchanged during the build.
std::vector<GraphNode> collect_dense_nodes(const DocStore& docs, const std::string& column);

}  // namespace tesk::engine
