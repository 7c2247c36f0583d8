// The HNSW builder plug-in of index creation: collects the column's Dense
// vectors in storage order, builds the graph and installs it beside the
// column's metadata.
#pragma once

#include "tesk/engine/index/families.h"

namespace tesk::engine {

// Reads "m" (else "max_degree", default 16) and "metric_type" from `meta`;
// the commit installs the graph as the column's VectorSchema::graph (the
// "graph" member of its metadata, held outside the JSON value).
Result<BuiltIndex> build_hnsw_index(const IndexBuildContext& ctx, Json& meta);

}  // namespace tesk::engine
