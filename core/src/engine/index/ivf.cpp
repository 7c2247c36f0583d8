// IVF clustering: farthest-point seeding, k-means rounds, posting lists.
#include "tesk/engine/index/ivf.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "tesk/engine/progress.h"
#include "tesk/engine/simd/simd.h"
#include "tesk/thread_pool.h"

namespace tesk::engine {

namespace {

// Vectors per task: large enough that a task outweighs the pool's hand-off,
// small enough that two workers share uneven work.
constexpr size_t kChunk = 512;

// Runs fn(begin, end) for the chunks [c * kChunk, (c + 1) * kChunk) of
// [0, n), on the pool when asked and when there is more than one chunk. The
// chunk bounds never depend on the thread count, and each chunk writes only
// its own outputs, so the split never changes a result.
void for_chunks(size_t n, IvfThreads threads, const std::function<void(size_t, size_t)>& fn) {
  const size_t chunks = (n + kChunk - 1) / kChunk;
  auto run = [&](size_t c) {
    size_t begin = c * kChunk;
    fn(begin, std::min(n, begin + kChunk));
  };
  if (threads == IvfThreads::OneThread || chunks <= 1) {
    for (size_t c = 0; c < chunks; ++c) run(c);
    return;
  }
  global_pool().parallel_for(chunks, run);
}

}  // namespace

size_t FloatRows::common_length() const {
  if (empty()) return 0;
  size_t len = row(0).size();
  for (size_t i = 1; i < size(); ++i) {
    if (row(i).size() != len) return SIZE_MAX;
  }
  return len;
}

std::vector<std::vector<float>> FloatRows::to_vectors() const {
  std::vector<std::vector<float>> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back(row(i).begin(), row(i).end());
  return out;
}

FloatRows FloatRows::from_vectors(const std::vector<std::vector<float>>& rows) {
  FloatRows out;
  for (const auto& r : rows) out.push_back(r);
  return out;
}

float ivf_distance(std::span<const float> a, std::span<const float> b) {
  return l2sq(a.data(), b.data(), std::min(a.size(), b.size()));
}

FloatRows choose_diverse_dense_seeds(const std::vector<std::span<const float>>& vectors, size_t k,
                                     IvfThreads threads) {
  FloatRows seeds;
  const size_t n = vectors.size();
  if (n == 0 || k == 0) return seeds;
  const size_t target = std::min(n, k);
  seeds.push_back(vectors[0]);
  if (target == 1) return seeds;

  // nearest[i]: distance from vector i to its nearest seed so far. Kept up
  // to date one seed at a time; the minimum ignores NaN (a NaN never
  // compares smaller), so a vector whose every distance is NaN stays at
  // +inf and counts as the farthest.
  std::vector<float> nearest(n, std::numeric_limits<float>::infinity());
  std::vector<uint8_t> chosen(n, 0);
  chosen[0] = 1;
  size_t newest = 0;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> chunk_best(chunks);
  while (seeds.size() < target) {
    std::span<const float> seed = vectors[newest];
    // Each chunk updates its own vectors and finds its own farthest one
    // (first of equals); chunks are then compared in order with the same
    // strict rule, which picks the earliest overall maximum as a single
    // pass would.
    for_chunks(n, threads, [&](size_t begin, size_t end) {
      size_t best = kNone;
      for (size_t i = begin; i < end; ++i) {
        if (chosen[i]) continue;
        float d = ivf_distance(vectors[i], seed);
        if (d < nearest[i]) nearest[i] = d;
        if (best == kNone || nearest[i] > nearest[best]) best = i;
      }
      chunk_best[begin / kChunk] = best;
    });
    size_t best = kNone;
    for (size_t c = 0; c < chunks; ++c) {
      size_t b = chunk_best[c];
      if (b == kNone) continue;
      if (best == kNone || nearest[b] > nearest[best]) best = b;
    }
    // target <= n guarantees an unchosen vector while seeds are missing.
    chosen[best] = 1;
    newest = best;
    seeds.push_back(vectors[best]);
    report_progress(seeds.size(), target);
  }
  return seeds;
}

size_t nearest_centroid_idx(std::span<const float> v, const FloatRows& centroids) {
  if (centroids.size() < 2) return 0;
  size_t best = 0;
  float best_d = ivf_distance(v, centroids.row(0));
  auto consider = [&](size_t i, float d) {
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  };
  size_t i = 1;
  // Four centroids of one common length at a time: the same distances,
  // computed with interleaved sums, compared in centroid order.
  for (; i + 4 <= centroids.size(); i += 4) {
    const float* rows[4];
    size_t n = std::min(v.size(), centroids.row(i).size());
    bool same = true;
    for (size_t k = 0; k < 4; ++k) {
      std::span<const float> r = centroids.row(i + k);
      rows[k] = r.data();
      same = same && std::min(v.size(), r.size()) == n;
    }
    if (!same) break;
    float d[4];
    l2sq4(v.data(), rows, n, d);
    for (size_t k = 0; k < 4; ++k) consider(i + k, d[k]);
  }
  for (; i < centroids.size(); ++i) consider(i, ivf_distance(v, centroids.row(i)));
  return best;
}

std::vector<uint32_t> assign_to_centroids(const std::vector<std::span<const float>>& vectors,
                                          const FloatRows& centroids, IvfThreads threads) {
  std::vector<uint32_t> assignment(vectors.size());
  for_chunks(vectors.size(), threads, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      assignment[i] = static_cast<uint32_t>(nearest_centroid_idx(vectors[i], centroids));
    }
  });
  return assignment;
}

std::vector<std::vector<uint32_t>> clusters_of(const std::vector<uint32_t>& assignment,
                                               size_t cluster_count) {
  std::vector<std::vector<uint32_t>> clusters(cluster_count);
  for (size_t i = 0; i < assignment.size(); ++i) {
    clusters[assignment[i]].push_back(static_cast<uint32_t>(i));
  }
  return clusters;
}

FloatRows recompute_centroids(const std::vector<std::vector<uint32_t>>& clusters,
                              const std::vector<std::span<const float>>& vectors,
                              const FloatRows& previous, IvfThreads threads) {
  FloatRows next = previous;
  const size_t k = std::min(clusters.size(), previous.size());
  // One task per cluster: a centroid's sums run in member order on one
  // thread, so the split over threads cannot reorder any addition.
  auto update = [&](size_t c) {
    const std::vector<uint32_t>& members = clusters[c];
    if (members.empty()) return;
    std::span<float> acc = next.mutable_row(c);
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (uint32_t m : members) {
      std::span<const float> v = vectors[m];
      size_t len = std::min(acc.size(), v.size());
      for (size_t j = 0; j < len; ++j) acc[j] += v[j];
    }
    const float count = static_cast<float>(members.size());
    for (float& x : acc) x /= count;
  };
  if (threads == IvfThreads::OneThread || k < 2) {
    for (size_t c = 0; c < k; ++c) update(c);
  } else {
    global_pool().parallel_for(k, update);
  }
  return next;
}

FloatRows run_kmeans_rounds(const std::vector<std::span<const float>>& vectors, FloatRows centroids,
                            uint64_t rounds, IvfThreads threads) {
  for (uint64_t r = 0; r < rounds; ++r) {
    std::vector<uint32_t> assignment = assign_to_centroids(vectors, centroids, threads);
    centroids =
        recompute_centroids(clusters_of(assignment, centroids.size()), vectors, centroids, threads);
    report_progress(r + 1, rounds);
  }
  return centroids;
}

Result<FloatRows> build_ivf_coarse_centroids(const std::vector<IvfVectorRef>& training,
                                             const std::string& column, uint64_t n_list,
                                             uint64_t n_iters, IvfThreads threads) {
  if (n_list == 0) return Error::invalid_argument("ivf n_list must be > 0");
  if (training.empty()) {
    return Error::invalid_argument("no dense vectors found for field: " + column);
  }
  std::vector<std::span<const float>> vectors;
  vectors.reserve(training.size());
  for (const IvfVectorRef& t : training) vectors.push_back(t.values);
  size_t k = static_cast<size_t>(std::min<uint64_t>(vectors.size(), n_list));
  uint64_t rounds = n_iters != 0 ? n_iters : 3;
  // Progress: the seeding costs about one k-means round.
  FloatRows centroids;
  {
    ProgressStep seeding(0, 1, rounds + 1);
    centroids = choose_diverse_dense_seeds(vectors, k, threads);
  }
  ProgressStep rounds_step(1, rounds + 1, rounds + 1);
  return run_kmeans_rounds(vectors, std::move(centroids), rounds, threads);
}

Result<std::vector<std::vector<std::string>>> build_ivf_postings(
    const std::vector<IvfVectorRef>& dense_docs, const FloatRows& centroids, IvfThreads threads) {
  if (centroids.empty()) return Error::invalid_argument("ivf centroids must not be empty");
  const size_t dim = centroids.row(0).size();
  std::vector<std::span<const float>> vectors;
  std::vector<std::string_view> ids;
  for (const IvfVectorRef& d : dense_docs) {
    if (d.values.size() != dim) continue;
    vectors.push_back(d.values);
    ids.push_back(d.id);
  }
  std::vector<uint32_t> assignment = assign_to_centroids(vectors, centroids, threads);
  std::vector<std::vector<std::string>> postings(centroids.size());
  for (size_t i = 0; i < assignment.size(); ++i) postings[assignment[i]].emplace_back(ids[i]);
  return postings;
}

}  // namespace tesk::engine
