// Vamana graph build time, with a fingerprint of the graph.
//
// Builds the Vamana lists of n clustered vectors (a Gaussian mixture of 100
// centres, as bench/diskann.py draws them) on `threads` worker threads and
// prints one JSON line per metric: wall and process CPU seconds and an FNV
// hash of every neighbour list and the seeds, so that two versions of the
// builder can be checked to give the same graph on data too large for the
// tests.
// Usage: tesk_vamana_build_bench [n=100000] [dim=128] [threads=1] [metrics=l2]
//        [r=64] [l=100] [alpha=1.2] [saturate=0]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "clustered_data.h"
#include "tesk/engine/index/vamana.h"
#include "tesk/thread_pool.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}


uint64_t fingerprint(const VamanaLists& g) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  for (const auto& list : g.adj) {
    mix(list.size());
    for (uint32_t v : list) mix(v);
  }
  for (uint32_t s : g.entry_nodes) mix(s);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  size_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  std::string metrics = argc > 4 ? argv[4] : "l2";
  VamanaParams params;
  params.max_degree = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 64;
  params.list_size = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 100;
  params.alpha = argc > 7 ? std::strtod(argv[7], nullptr) : 1.2;
  params.saturate = argc > 8 && std::string(argv[8]) == "1";
  init_global_pool(threads);
  std::vector<float> data = clustered(n, dim, 7, 4.0f, 2.0f);
  std::vector<std::string> ids(n);
  std::vector<GraphNode> nodes(n);
  for (size_t i = 0; i < n; ++i) {
    ids[i] = "doc-" + std::to_string(i);
    nodes[i] = {ids[i], std::span<const float>(&data[i * dim], dim)};
  }
  for (const char* name : {"l2", "cosine"}) {
    if (metrics.find(name) == std::string::npos) continue;
    params.metric = std::string(name) == "l2" ? 1 : 3;
    auto t0 = Clock::now();
    double c0 = cpu_seconds();
    auto g = build_vamana_lists(nodes, params);
    double cpu = cpu_seconds() - c0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!g.ok()) {
      std::fprintf(stderr, "%s\n", g.error().display().c_str());
      return 1;
    }
    size_t edges = 0;
    for (const auto& list : g->adj) edges += list.size();
    std::printf(
        "{\"metric\": \"%s\", \"n\": %zu, \"dim\": %zu, \"threads\": %zu, \"wall_s\": %.2f, "
        "\"cpu_s\": %.2f, \"edges\": %zu, \"fingerprint\": \"%016llx\"}\n",
        name, n, dim, threads, wall, cpu, edges, static_cast<unsigned long long>(fingerprint(*g)));
    std::fflush(stdout);
  }
  return 0;
}
