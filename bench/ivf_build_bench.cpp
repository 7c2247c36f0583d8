// IVF build time on one thread and on the worker pool, with a check that both
// give the same centroids and postings.
//
//   build/bench/tesk_ivf_build_bench [n] [dim] [n_list] [n_iters]
//
// The peer comparison (faiss) is bench/ivf.py; this harness isolates the
// clustering from the Python layer and shows what the pool buys.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tesk/engine/index/ivf.h"
#include "tesk/thread_pool.h"

using namespace tesk::engine;

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  uint64_t n_list = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 316;
  uint64_t n_iters = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10;

  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centers(100, std::vector<float>(dim));
  for (auto& c : centers) {
    for (float& x : c) x = g(rng) * 4.0f + 2.0f;
  }
  std::vector<std::vector<float>> data(n);
  std::vector<std::string> ids(n);
  for (size_t i = 0; i < n; ++i) {
    data[i] = centers[rng() % centers.size()];
    for (float& x : data[i]) x += g(rng);
    ids[i] = std::to_string(i);
  }
  std::vector<IvfVectorRef> refs;
  for (size_t i = 0; i < n; ++i) refs.push_back({ids[i], data[i]});

  std::printf("n=%zu dim=%zu n_list=%llu n_iters=%llu pool=%zu workers\n", n, dim,
              static_cast<unsigned long long>(n_list), static_cast<unsigned long long>(n_iters),
              tesk::global_pool().size());
  double secs[2];
  FloatRows cents[2];
  std::vector<std::vector<std::string>> posts[2];
  const IvfThreads modes[2] = {IvfThreads::OneThread, IvfThreads::Pool};
  for (int m = 0; m < 2; ++m) {
    auto t0 = std::chrono::steady_clock::now();
    cents[m] = build_ivf_coarse_centroids(refs, "v", n_list, n_iters, modes[m]).value();
    posts[m] = build_ivf_postings(refs, cents[m], modes[m]).value();
    secs[m] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  %-10s build %.2f s\n", m == 0 ? "one thread" : "pool", secs[m]);
  }
  bool same = cents[0] == cents[1] && posts[0] == posts[1];
  std::printf("  identical results: %s; ratio pool/one thread: %.2f\n", same ? "yes" : "NO",
              secs[1] / secs[0]);
  return same ? 0 : 1;
}
