// The statistics snapshot of a collection: telemetry plus what the
// documents and the schema's built indexes hold.
#include "tesk/engine/collection.h"
#include "tesk/engine/index/families.h"
#include "tesk/engine/index/ivf_structure.h"
#include "tesk/engine/index/proximity_graph.h"
#include "tesk/index_meta.h"

namespace tesk::engine {


namespace {

// Sum of the lengths of those elements of `v` that are arrays.
uint64_t nested_array_lengths(const Json& v) {
  // Elements that are not arrays are ignored. For [[1,2],[3],5] the sum is 3.
  uint64_t n = 0;
  for (const Json& e : v) {
    if (e.is_array()) n += e.size();
  }
  return n;
}

}  // namespace

// Only columns whose index_param is a JSON object count as indexed. A kind other than the three
// named adds only to indexed_field_count. A loaded in-memory structure is preferred over the
// counts stored in the metadata.
CollectionStats Collection::stats() const {
  CollectionStats s;
  for (const VectorSchema& col : schema.vectors) {
    if (!col.index_param || !col.index_param->is_object()) continue;
    const Json& meta = *col.index_param;
    ++s.indexed_field_count;
    auto kind = index_kind_from_meta(meta);
    if (kind == "diskann") {
      ++s.diskann_index_count;
    } else if (kind == "ivf") {
      ++s.ivf_index_count;
      if (col.ivf) {
        s.ivf_centroid_count += col.ivf->centroid_count();
        s.ivf_posting_count += col.ivf->posting_entry_count();
      } else {
        IvfCounts counts = ivf_counts_of(meta);
        s.ivf_centroid_count += counts.centroids;
        s.ivf_posting_count += counts.posting_entries;
      }
    } else if (kind == "hnsw") {
      ++s.hnsw_index_count;
      if (col.graph) {
        s.hnsw_graph_node_count += col.graph->adj_count();
        s.hnsw_graph_edge_count += col.graph->listed_edge_count();
        // Skips the metadata fallback below when the graph is loaded.
        continue;
      }
      // Fallback from metadata: nodes are the members of graph.adj, and edges are the lengths of
      // its neighbour lists summed. Three nodes listing 2, 2 and 1 neighbours give 3 nodes and 5
      // edges.
      const Json* adj = index_meta::find(meta, "graph");
      adj = adj ? index_meta::find(*adj, "adj") : nullptr;
      if (adj && adj->is_object()) {
        s.hnsw_graph_node_count += adj->size();
        s.hnsw_graph_edge_count += nested_array_lengths(*adj);
      }
    }
  }
  s.collection_name = schema.name;
  s.doc_count = docs.size();
  s.read_only = option.read_only;

  // Each counter is a separate atomic load, so a query that finishes meanwhile may show in one
  // counter and not another.
  const QueryTelemetry& t = *telemetry;
  s.query_count = t.query_count.load();
  s.fts_query_count = t.fts_query_count.load();
  s.ann_hnsw_query_count = t.query_count_of(QueryPath::Hnsw);
  s.ann_ivf_query_count = t.query_count_of(QueryPath::Ivf);
  s.ann_linear_query_count = t.query_count_of(QueryPath::Linear);
  s.ann_queries_with_filter_count = t.ann_queries_with_filter_count.load();
  s.ann_queries_with_radius_count = t.ann_queries_with_radius_count.load();
  s.ann_queries_with_refiner_count = t.ann_queries_with_refiner_count.load();
  s.ann_prefetch_query_count = t.ann_prefetch_query_count.load();
  s.ann_candidates_scanned_total = t.ann_candidates_scanned_total.load();
  s.ann_candidates_scanned_max = t.ann_candidates_scanned_max.load();
  s.ann_diskann_query_count = t.query_count_of(QueryPath::DiskAnn);

  // Only the overall window reports its size. The per-path windows give just their average and
  // maximum.
  WindowStats w = window_stats(t.recent_window);
  s.ann_recent_window_size = w.size;
  s.ann_recent_candidates_avg = w.avg;
  s.ann_recent_candidates_max = w.max;
  w = window_stats(t.window_of(QueryPath::Hnsw));
  s.ann_hnsw_recent_candidates_avg = w.avg;
  s.ann_hnsw_recent_candidates_max = w.max;
  w = window_stats(t.window_of(QueryPath::Ivf));
  s.ann_ivf_recent_candidates_avg = w.avg;
  s.ann_ivf_recent_candidates_max = w.max;
  w = window_stats(t.window_of(QueryPath::Linear));
  s.ann_linear_recent_candidates_avg = w.avg;
  s.ann_linear_recent_candidates_max = w.max;
  w = window_stats(t.window_of(QueryPath::DiskAnn));
  s.ann_diskann_recent_candidates_avg = w.avg;
  s.ann_diskann_recent_candidates_max = w.max;
  return s;
}


}  // namespace tesk::engine
