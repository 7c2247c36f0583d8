// Linear-scan query and dense kernel benchmark.
//
// Peers, run on the same data in the same process:
//   - kernels: the AVX2 dot/l2sq against their scalar twins;
//   - query: Collection::query (bounded top-k over borrowed vectors, copies
//     of the final k only) against the straightforward executor: copy every
//     candidate document, decode its vector into a fresh buffer, score, stable
//     sort everything, cut to k.
// Usage: tesk_scan_bench [docs=100000] [dim=128] [queries=20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "tesk/engine/collection.h"
#include "tesk/engine/query/query.h"
#include "tesk/engine/query/scoring.h"
#include "tesk/engine/simd/simd.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

using Clock = std::chrono::steady_clock;

// Builds an in-memory collection of n documents with random vectors, then times the dot and l2sq
// kernels in AVX2 and scalar form when the CPU has AVX2, and Collection::query against
// literal_query. literal_query materialises every slot, decodes the query field into floats,
// scores, stable-sorts by descending score and cuts to topk. For each metric and topk, main first
// checks that both executors return the same ids and scores in the same order, exiting with 1 on
// any difference, and only then times them. seconds_since gives wall seconds elapsed since a
// steady-clock start.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<Doc> literal_query(const Collection& c, const Query& q, uint64_t topk,
                               uint32_t metric) {
  // The double query vector is converted to floats once per query instead of once per document.
  std::vector<float> qv(q.vector->begin(), q.vector->end());
  std::vector<Doc> scored;
  c.docs.for_each_slot([&](uint32_t slot, const Doc&) {
    Doc d = c.docs.materialize(slot);
    // Documents with no decodable vector under the field are left out of the result.
    std::optional<std::vector<float>> v = d.decode_dense_f32(q.field_name);
    if (!v) return;
    d.score = score(qv, *v, metric);
    scored.push_back(std::move(d));
  });
  // Stable order keeps tied documents in visiting order; the check below compares ids position by
  // position, so ties must fall the same way in both executors.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Doc& a, const Doc& b) { return *a.score > *b.score; });
  // With fewer than topk scored documents, all of them are returned.
  if (scored.size() > topk) scored.resize(topk);
  return scored;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  size_t queries = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;

  std::mt19937 rng(42);
  std::normal_distribution<float> dist;
  CollectionSchema schema;
  schema.name = "bench";
  // One float32 vector field "v" of the requested dimension; "n" below is an untyped extra field
  // that holds the insertion index.
  schema.vectors.push_back({"v", DataType::VectorFp32, static_cast<uint32_t>(dim), std::nullopt});
  Collection c(schema);
  std::vector<Doc> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Doc d;
    d.id = "doc-" + std::to_string(i);
    DenseVec v(dim);
    for (float& x : v) x = dist(rng);
    d.vectors["v"] = std::move(v);
    d.fields["n"] = static_cast<int64_t>(i);
    batch.push_back(std::move(d));
  }
  c.insert(std::move(batch));
  std::vector<Query> qs(queries);
  for (Query& q : qs) {
    q.field_name = "v";
    // Query vectors come from the same generator after the documents, so they differ from every
    // stored vector.
    q.vector = std::vector<double>(dim);
    for (double& x : *q.vector) x = dist(rng);
  }

  // Kernels.
  std::vector<float> a(dim), b(dim);
  for (size_t i = 0; i < dim; ++i) a[i] = dist(rng), b[i] = dist(rng);
  const size_t reps = 2000000;
  // Writing into a volatile keeps each kernel result and query size observable, so the timed calls
  // are not removed.
  volatile float sink = 0;
  auto time_kernel = [&](float (*k)(const float*, const float*, size_t)) {
    auto t0 = Clock::now();
    for (size_t r = 0; r < reps; ++r) {
      sink = sink + k(a.data(), b.data(), dim);
      a[r % dim] += 1e-7f;  // keep the call from being hoisted
    }
    return seconds_since(t0);
  };
  std::printf("dim %zu, %zu documents, %zu queries, avx2 %s\n", dim, n, queries,
              cpu_has_avx2() ? "yes" : "no");
  // Without AVX2 the kernel comparison is skipped entirely.
  if (cpu_has_avx2()) {
    double ds = time_kernel(dot_scalar), da = time_kernel(dot_avx2);
    double ls = time_kernel(l2sq_scalar), la = time_kernel(l2sq_avx2);
    // Seconds divided by 2,000,000 calls, times 1e9, gives nanoseconds per call: 0.04 s is 20 ns;
    // a ratio below 1 means AVX2 is faster.
    std::printf("dot  avx2/scalar  %.3f  (%.1f ns vs %.1f ns)\n", da / ds, da / reps * 1e9,
                ds / reps * 1e9);
    std::printf("l2sq avx2/scalar  %.3f  (%.1f ns vs %.1f ns)\n", la / ls, la / reps * 1e9,
                ls / reps * 1e9);
  }

  // Queries: check that both executors agree, then time them.
  for (uint32_t metric : {2u, 1u}) {
    for (uint64_t topk : {10u, 100u}) {
      for (const Query& q : qs) {
        std::vector<Doc> ours = c.query(q, topk, metric);
        std::vector<Doc> peer = literal_query(c, q, topk, metric);
        bool same = ours.size() == peer.size();
        for (size_t i = 0; same && i < ours.size(); ++i) {
          // Scores are compared exactly, so both executors must compute bit-identical scores.
          same = ours[i].id == peer[i].id && ours[i].score == peer[i].score;
        }
        if (!same) {
          std::printf("MISMATCH metric %u topk %llu\n", metric, (unsigned long long)topk);
          return 1;
        }
      }
      auto t0 = Clock::now();
      // Each executor runs every query once per timing; the result sizes feed the volatile sink.
      for (const Query& q : qs) sink = sink + static_cast<float>(c.query(q, topk, metric).size());
      double ours = seconds_since(t0);
      t0 = Clock::now();
      for (const Query& q : qs) {
        sink = sink + static_cast<float>(literal_query(c, q, topk, metric).size());
      }
      double peer = seconds_since(t0);
      // Times are divided by the query count to give milliseconds per query.
      std::printf("query metric %u topk %-3llu ours/literal %.3f  (%.2f ms vs %.2f ms per query)\n",
                  metric, (unsigned long long)topk, ours / peer, ours / queries * 1e3,
                  peer / queries * 1e3);
    }
  }
  return 0;
}
