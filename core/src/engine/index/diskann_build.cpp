/*
 * Builds a DiskANN index file for one vector column from the collection's documents. It checks the
 * column name and the graph parameters, builds a Vamana graph over the column's dense vectors, and
 * renumbers each node's neighbours and the graph's seeds to positions in the collected node list.
 * It then trains a product-quantisation codebook on the same vectors and encodes them. The
 * codebook, codes, vectors, adjacency and ids are written to "index/<column>.diskann" through
 * write_diskann_file. Results reach the caller only through `meta` (file, entry point, counts,
 * seeds), because the returned BuiltIndex is always empty.
 */
#include "tesk/engine/index/diskann_build.h"

#include <algorithm>
#include <unordered_map>

#include "tesk/engine/index/diskann_format.h"
#include "tesk/engine/index/diskann_pq.h"
#include "tesk/engine/index/graph_builder.h"
#include "tesk/engine/index/vamana.h"
#include "tesk/progress.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/index_meta.h"

namespace tesk::engine {

// The column becomes a file name inside the index directory, so any name that could name another
// directory ("", ".", "..", or one with a slash) is refused, and so is one with a NUL byte.
bool valid_index_file_component(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

Result<MetricType> read_diskann_metric(const Json& meta) {
  auto metric = index_meta::read_metric_type(meta);
  if (!metric.ok()) return Error::invalid_argument(metric.error().display());
  return *metric;
}

Result<BuiltIndex> build_diskann_index(const IndexBuildContext& ctx, Json& meta) {
  if (!valid_index_file_component(ctx.column)) {
    return Error::invalid_argument("invalid column name for an index file: " + ctx.column);
  }
  const uint64_t r = index_meta::read_u64(meta, {"max_degree"}, 64);
  // Refused under the DiskANN parameter's own name, before the graph build
  // (whose own check would name Vamana's) and whether or not there are
  // vectors to index.
  if (r == 0) return Error::invalid_argument("diskann max_degree must be > 0");
  const uint64_t l = index_meta::read_u64(meta, {"list_size", "search_list_size"}, 50);
  const uint64_t requested = index_meta::read_u64(meta, {"pq_chunk_num"}, 0);
  auto metric = read_diskann_metric(meta);
  if (!metric.ok()) return std::move(metric).error();

  std::vector<GraphNode> nodes = collect_dense_nodes(ctx.docs, ctx.column);
  if (nodes.empty()) return BuiltIndex{};
  const uint64_t dim = nodes[0].vec.size();
  // The record size is a 32-bit header field.
  if (dim > (UINT32_MAX - 4) / 8 || r > (UINT32_MAX - 4 - dim * 4) / 4) {
    return Error::invalid_argument("diskann max_degree too large: " + std::to_string(r));
  }

  VamanaParams params;
  params.max_degree = r;
  params.list_size = l;
  params.alpha = 1.2;
  params.maxc = 0;
  params.saturate = false;
  params.metric = static_cast<uint32_t>(*metric);
  auto built = build_vamana_graph(nodes, params);
  if (!built.ok()) return std::move(built).error();
  const ProximityGraph& g = **built;

  // Node numbers by id; a later node with an id already seen takes it.
  std::unordered_map<std::string_view, uint32_t> node_of;
  for (uint32_t i = 0; i < nodes.size(); ++i) node_of.insert_or_assign(nodes[i].id, i);
  // Maps a graph node to its position in `nodes` by id. Neighbours or seeds whose id is not among
  // the collected nodes are dropped rather than written.
  auto number = [&](uint32_t graph_node) -> std::optional<uint32_t> {
    auto it = node_of.find(g.id(graph_node));
    if (it == node_of.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::vector<uint32_t>> neighbours(nodes.size());
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    uint32_t gn = g.find(nodes[i].id);
    // A node the graph does not know, or one that has no adjacency, keeps an empty neighbour list
    // and is written with a count of zero.
    if (gn == ProximityGraph::kNone || !g.has_adj(gn)) continue;
    for (uint32_t v : g.neighbours(gn)) {
      if (auto num = number(v)) neighbours[i].push_back(*num);
    }
  }
  uint32_t entry = 0;
  // Falls back to node 0 when the graph reports no entry or when its first entry cannot be mapped.
  if (!g.entry_ids().empty()) entry = number(g.entry_ids()[0]).value_or(0);
  // The graph's seeds (medoid, then farthest points), kept for the search.
  Json seeds = Json::array();
  for (uint32_t s : g.entry_ids()) {
    if (auto num = number(s)) seeds.push_back(*num);
  }

  // With no requested chunk count, each chunk covers about two dimensions. For example, dim 128
  // gives 64 chunks and dim 1 gives 1. The codebook trains on at most kDiskAnnMaxChunks.
  const uint64_t chunks = requested ? requested : std::max<uint64_t>(dim / 2, 1);
  std::vector<std::span<const float>> vectors;
  vectors.reserve(nodes.size());
  for (const GraphNode& n : nodes) vectors.push_back(n.vec);
  const uint32_t trained = static_cast<uint32_t>(std::min<uint64_t>(chunks, kDiskAnnMaxChunks));
  PqCodebook cb = PqCodebook::train(vectors, static_cast<uint32_t>(dim), trained);
  if (cancel_requested()) return cancelled_error();
  std::vector<std::vector<uint8_t>> codes = cb.encode_all(vectors);
  // The last point to stop at: once the file is written the build goes on
  // to its end.
  if (cancel_requested()) return cancelled_error();
  std::vector<std::string_view> ids;
  ids.reserve(nodes.size());
  for (const GraphNode& n : nodes) ids.push_back(n.id);

  // An empty collection directory means the current directory, so the file lands in "./index".
  // `rel` is stored relative to the collection directory.
  const std::string dir = join_path(ctx.collection_dir.empty() ? "." : ctx.collection_dir, "index");
  if (int err = create_dir_all(dir); err != 0) {
    return Error::internal("diskann mkdir: " + os_error_text(err));
  }
  const std::string rel = "index/" + ctx.column + ".diskann";
  DiskAnnFileInput in;
  in.dim = static_cast<uint32_t>(dim);
  in.max_degree = static_cast<uint32_t>(r);
  in.metric = static_cast<uint32_t>(*metric);
  in.entry_node = entry;
  in.codebook = &cb;
  in.codes = codes;
  in.vectors = vectors;
  in.neighbours = neighbours;
  in.ids = ids;
  TESK_RETURN_IF_ERROR(write_diskann_file(join_path(dir, ctx.column + ".diskann"), in));

  meta["file"] = rel;
  meta["entry_point"] = entry;
  meta["doc_count"] = static_cast<uint64_t>(nodes.size());
  meta["pq_chunk_num"] = chunks;
  meta["seed_nodes"] = std::move(seeds);
  // A previously stored in-memory graph is dropped from the metadata, since the index now lives in
  // the file.
  if (meta.is_object()) meta.erase("graph");
  return BuiltIndex{};
}

}  // namespace tesk::engine
