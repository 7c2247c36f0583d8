// The DiskANN builder plug-in of index creation: builds the Vamana graph of
// the column, trains the PQ codebook, writes "index/{column}.diskann" inside
// the collection directory and records it in the column's metadata.
#pragma once

#include <string>

#include "tesk/engine/index/families.h"

namespace tesk::engine {

// Whether a column name can name an index file inside the collection
// directory: not empty, not "." or "..", no '/' and no NUL.
bool valid_index_file_component(const std::string& name);

// The metric of a DiskANN build: "metric_type" (IP when absent). A code
// above 4 fails with InvalidArgument whose message is that error's display
// text, "invalid argument: unsupported MetricType value: {}": the text the
// conversion of a metric code gives everywhere else on this path, so a
// caller that passes the bare message on shows the same words.
Result<MetricType> read_diskann_metric(const Json& meta);

// Reads "max_degree" (64), "list_size" else "search_list_size" (50),
// "pq_chunk_num" (0: half the dimension, at least 1) and "metric_type".
// A column without Dense vectors builds nothing and leaves `meta` as it is;
// otherwise `meta` gains "file", "entry_point", "doc_count",
// "pq_chunk_num" (the count asked for; at most 989 chunks are trained) and
// "seed_nodes" (the graph's seeds as node numbers, where searches start
// beside the entry node) and loses "graph". The file is in place when this returns; the commit makes
// the collection forget any index it opened for the column.
Result<BuiltIndex> build_diskann_index(const IndexBuildContext& ctx, Json& meta);

}  // namespace tesk::engine
