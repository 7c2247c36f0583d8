// The Vamana builder plug-in of index creation: collects the column's Dense
// vectors in storage order, builds the graph and installs it beside the
// column's metadata, where the graph search finds it.
#pragma once

#include "tesk/engine/index/hnsw.h"
#include "tesk/engine/index/vamana.h"
#include "tesk/engine/schema/index_ops.h"

namespace tesk::engine {

// The nodes of a graph build: every document whose vector for the column is
// stored as Dense 32-bit floats, in storage order (the spans borrow the
// store, which the writer lock keeps unchanged during the build).
std::vector<GraphNode> collect_dense_nodes(const Collection& c, const std::string& column);

// Reads "max_degree" (64), "search_list_size" else "list_size" (100),
// "alpha" (1.2), "saturate_graph" (false) and "metric_type".
Result<IndexCommit> build_vamana_index(const IndexBuildContext& ctx, Json& meta);

}  // namespace tesk::engine
