// The Vamana builder plug-in of index creation: collects the column's Dense
// vectors in storage order, builds the graph and installs it beside the
// column's metadata, where the graph search finds it.
#pragma once

#include "tesk/engine/index/hnsw.h"
#include "tesk/engine/index/vamana.h"
#include "tesk/engine/index/families.h"

namespace tesk::engine {

// Reads "max_degree" (64), "search_list_size" else "list_size" (100),
// "alpha" (1.2), "saturate_graph" (false) and "metric_type".
Result<BuiltIndex> build_vamana_index(const IndexBuildContext& ctx, Json& meta);

}  // namespace tesk::engine
