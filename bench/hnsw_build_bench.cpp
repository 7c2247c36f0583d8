// HNSW graph build time on one thread.
//
// Builds the graph of n clustered vectors (or of a raw float32 file of n x dim
// values) and prints one JSON line per metric with the whole build time and
// the share of it spent choosing the seeds. bench/hnsw_build_peer.py runs this
// binary and hnswlib on the same file and prints the ratio.
// Usage: tesk_hnsw_build_bench [n=100000] [dim=128] [m=16] [metrics=l2,cosine] [file]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "clustered_data.h"
#include "tesk/engine/index/hnsw.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}


}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  uint64_t m = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16;
  std::string metrics = argc > 4 ? argv[4] : "l2,cosine";
  std::vector<float> data;
  if (argc > 5) {
    std::ifstream in(argv[5], std::ios::binary);
    data.resize(n * dim);
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size() * sizeof(float)));
    if (!in) {
      std::fprintf(stderr, "cannot read %zu x %zu floats from %s\n", n, dim, argv[5]);
      return 1;
    }
  } else {
    data = clustered(n, dim, 1234, 3.0f, 0.0f);
  }
  std::vector<std::string> ids(n);
  std::vector<GraphNode> nodes(n);
  for (size_t i = 0; i < n; ++i) {
    ids[i] = "doc-" + std::to_string(i);
    nodes[i] = {ids[i], std::span<const float>(&data[i * dim], dim)};
  }
  for (const char* name : {"l2", "cosine"}) {
    if (metrics.find(name) == std::string::npos) continue;
    uint32_t metric = std::string(name) == "l2" ? 1 : 3;
    auto t0 = Clock::now();
    auto g = build_hnsw_graph(nodes, m, metric);
    double build = seconds_since(t0);
    if (!g.ok()) {
      std::fprintf(stderr, "%s\n", g.error().display().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    auto seeds = choose_hnsw_entry_nodes(nodes);
    double seed_time = seconds_since(t1);
    // The graph's trip through schema.json: pretty text out, integer form in.
    auto t2 = Clock::now();
    std::string text;
    write_graph_json(text, **g, true, 4);
    double write_time = seconds_since(t2);
    auto t3 = Clock::now();
    auto back = graph_from_text(text);
    double read_time = seconds_since(t3);
    if (!back.ok() || !(*back)->same_as(**g)) {
      std::fprintf(stderr, "graph text did not read back\n");
      return 1;
    }
    std::printf(
        "{\"metric\": \"%s\", \"n\": %zu, \"dim\": %zu, \"m\": %llu, \"build_s\": %.3f, "
        "\"seeds_s\": %.3f, \"edges\": %zu, \"seeds\": %zu, \"text_mb\": %.1f, "
        "\"write_s\": %.3f, \"read_s\": %.3f}\n",
        name, n, dim, static_cast<unsigned long long>(m), build, seed_time, (*g)->edge_count(),
        seeds.size(), double(text.size()) / 1e6, write_time, read_time);
    std::fflush(stdout);
  }
  return 0;
}
