// IVF clustering: farthest-point seeding, k-means rounds, posting lists.
#include "tesk/engine/index/ivf.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "tesk/progress.h"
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

namespace {

// Safe use of the triangle inequality on computed distances.
//
// A computed squared distance differs from the exact one by a relative
// error below (n + 2) units in the last place for n elements, plus an
// absolute error where squares fall below the normal float range. Bounds
// derived from computed distances are widened by far more than that
// (kSlack, kFloor), so a decision taken on a bound is the decision the
// computed distances themselves would give, ties included.
struct Geometry {
  static constexpr double kSlack = 1e-3;
  static constexpr double kFloor = 1e-18;
  static constexpr size_t kMaxLength = 1 << 16;
  // No squared distance of such values can overflow; means of them stay in
  // range.
  static constexpr float kMaxMagnitude = 1e15f;

  // An upper and a lower bound on the exact Euclidean distance behind a
  // computed squared distance.
  static double up(float squared) {
    return std::sqrt(static_cast<double>(squared)) * (1 + kSlack) + kFloor;
  }
  static double down(float squared) {
    return std::sqrt(static_cast<double>(squared)) * (1 - kSlack) - kFloor;
  }

  static bool bounded(std::span<const float> v) {
    for (float x : v) {
      if (!(std::fabs(x) <= kMaxMagnitude)) return false;
    }
    return true;
  }

  // True when every vector has one length (a proper distance, not a common
  // prefix) and bounded values; `len` must equal it.
  static bool applies(const std::vector<std::span<const float>>& vectors, size_t len) {
    if (len == 0 || len > kMaxLength) return false;
    for (std::span<const float> v : vectors) {
      if (v.size() != len || !bounded(v)) return false;
    }
    return true;
  }

  // The same for vectors against centroids: one common length, at least two
  // centroids, every value bounded.
  static bool applies(const std::vector<std::span<const float>>& vectors,
                      const FloatRows& centroids) {
    const size_t len = centroids.common_length();
    if (len == SIZE_MAX || centroids.size() < 2) return false;
    for (size_t c = 0; c < centroids.size(); ++c) {
      if (!bounded(centroids.row(c))) return false;
    }
    return applies(vectors, len);
  }
};

}  // namespace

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
  // With one length and bounded values, owner[i] is the seed that set
  // nearest[i]: a new seed at least twice as far from that seed as vector i
  // is cannot come nearer to i, so i's distance to it is not computed.
  const bool prune = Geometry::applies(vectors, vectors[0].size());
  constexpr uint32_t kNoOwner = UINT32_MAX;
  std::vector<uint32_t> owner(prune ? n : 0, kNoOwner);
  std::vector<size_t> seed_at{0};          // vector position of each seed
  std::vector<double> from_newest;         // lower bound: seed j to the newest
  size_t newest = 0;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> chunk_best(chunks);
  while (seeds.size() < target) {
    std::span<const float> seed = vectors[newest];
    const uint32_t newest_seed = static_cast<uint32_t>(seed_at.size() - 1);
    if (prune) {
      from_newest.resize(seed_at.size());
      for (size_t j = 0; j < seed_at.size(); ++j) {
        from_newest[j] = Geometry::down(ivf_distance(vectors[seed_at[j]], seed));
      }
    }
    // Each chunk updates its own vectors and finds its own farthest one
    // (first of equals); chunks are then compared in order with the same
    // strict rule, which picks the earliest overall maximum as a single
    // pass would.
    for_chunks(n, threads, [&](size_t begin, size_t end) {
      // The vectors whose distance to the new seed must be computed.
      std::vector<uint32_t> todo;
      todo.reserve(end - begin);
      for (size_t i = begin; i < end; ++i) {
        if (chosen[i]) continue;
        if (prune && owner[i] != kNoOwner &&
            from_newest[owner[i]] > Geometry::up(nearest[i]) * (2 + Geometry::kSlack)) {
          continue;
        }
        todo.push_back(static_cast<uint32_t>(i));
      }
      auto update = [&](uint32_t i, float d) {
        if (d < nearest[i]) {
          nearest[i] = d;
          if (prune) owner[i] = newest_seed;
        }
      };
      size_t t = 0;
      // Four vectors of the seed's length at a time: the same distances (a
      // difference squared does not depend on its sign), with interleaved
      // sums.
      for (; t + 4 <= todo.size(); t += 4) {
        const float* rows[4];
        bool same = true;
        for (size_t j = 0; j < 4; ++j) {
          std::span<const float> v = vectors[todo[t + j]];
          rows[j] = v.data();
          same = same && v.size() == seed.size();
        }
        if (!same) break;
        float d[4];
        l2sq4(seed.data(), rows, seed.size(), d);
        for (size_t j = 0; j < 4; ++j) update(todo[t + j], d[j]);
      }
      for (; t < todo.size(); ++t) update(todo[t], ivf_distance(vectors[todo[t]], seed));
      size_t best = kNone;
      for (size_t i = begin; i < end; ++i) {
        if (chosen[i]) continue;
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
    seed_at.push_back(best);
    seeds.push_back(vectors[best]);
    report_progress(seeds.size(), target);
    // Fewer seeds than asked: the caller sees the request and gives up.
    if (cancel_requested()) break;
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

namespace {

// The nearest centroid without computing every exact distance.
//
// The squared distance is |x|^2 - 2 r with r = x.c - |c|^2 / 2, and r comes
// from fast fused dot products started at -|c|^2 / 2. Their error is below
// (dim + 2) * 2^-24 * (|x| * |c| + |c|^2 / 2); the spread used, the same
// for every centroid, is eight times that for the largest centroid norm.
// So each centroid's exact squared distance lies in a known interval, and
// the computed distance in that interval widened by the kernel's own
// relative error. Any centroid whose interval starts above the smallest
// interval end cannot hold the smallest computed distance, so only the rest
// are computed exactly, in centroid order, with the same strict comparison
// as nearest_centroid_idx: the same centroid, ties included. Vectors go
// through in blocks, so each centroid is read once per block.
class EstimatedNearest {
 public:
  // Usable with one common length and bounded values (Geometry), when the
  // processor runs the fast dot products.
  static bool applies(const std::vector<std::span<const float>>& vectors,
                      const FloatRows& centroids) {
    return Geometry::applies(vectors, centroids) && available();
  }

  // Whether the processor runs the fast dot products.
  static bool available() {
    const float one = 1;
    const float* xs[1] = {&one};
    std::vector<float> probe(PackedRows::kWidth);
    return approx_dots_packed(xs, 1, PackedRows(&one, 1, 1), probe.data());
  }

  explicit EstimatedNearest(const FloatRows& centroids)
      : centroids_(centroids), k_(centroids.size()), dim_(centroids.row(0).size()) {
    std::vector<float> bias(k_);
    double largest = 0;
    for (size_t j = 0; j < k_; ++j) {
      const double norm2 = squared_norm(centroids.row(j));
      largest = std::max(largest, norm2);
      bias[j] = static_cast<float>(-norm2 / 2);
    }
    packed_ = PackedRows(centroids.row(0).data(), k_, dim_, bias.data());
    max_norm_ = std::sqrt(largest);
    const double u = std::ldexp(1.0, -24);
    error_ = 4.0 * static_cast<double>(dim_ + 8) * u;
    exact_error_ = 2.0 * static_cast<double>(dim_ + 3) * u;
  }

  struct Found {
    uint32_t index;
    float distance;      // the exact (computed) squared distance
    double next_lower;   // lower bound on the Euclidean distance to any other
  };

  // The caller's scratch, reused across calls.
  struct Scratch {
    std::vector<float> dots;
    std::vector<uint32_t> near;
  };

  // The nearest centroid of each vectors[at[v]], v < nx <= kPackedBlock.
  void find_block(const std::vector<std::span<const float>>& vectors, const uint32_t* at, size_t nx,
                  Scratch& w, Found* out) const {
    const size_t stride = packed_.padded_count();
    w.dots.resize(kPackedBlock * stride);
    w.near.resize(k_);
    const float* xs[kPackedBlock];
    for (size_t v = 0; v < nx; ++v) xs[v] = vectors[at[v]].data();
    approx_dots_packed(xs, nx, packed_, w.dots.data());
    for (size_t v = 0; v < nx; ++v)
      out[v] = find_one(vectors[at[v]], w.dots.data() + v * stride, w);
  }

 private:
  Found find_one(std::span<const float> x, float* r, Scratch& w) const {
    const double x2 = squared_norm(x);
    const double reach = std::sqrt(x2) + max_norm_;
    const double spread = error_ * reach * reach;
    // With e = |x|^2 - 2 r: the smallest computed distance is at most
    // `cut`; a centroid with max(e - spread, 0) * (1 - exact_error) - kTiny
    // above it is passed over. Solved for r, lowered a little so that
    // rounding here only keeps more centroids.
    const double e_min = x2 - 2.0 * static_cast<double>(max_of(r, k_));
    const double cut = (e_min + spread) * (1 + exact_error_) + kTiny;
    double keep = (x2 - spread - (cut + kTiny) / (1 - exact_error_)) / 2;
    keep -= std::fabs(keep) * 1e-9 + kTiny;
    const size_t near = positions_at_least(r, k_, round_down(keep), w.near.data());
    Found f{w.near[0], ivf_distance(x, centroids_.row(w.near[0])), 0};
    for (size_t t = 1; t < near; ++t) {
      float d = ivf_distance(x, centroids_.row(w.near[t]));
      if (d < f.distance) {
        f.distance = d;
        f.index = w.near[t];
      }
    }
    r[f.index] = -std::numeric_limits<float>::infinity();
    const double next = x2 - 2.0 * static_cast<double>(max_of(r, k_)) - spread;
    f.next_lower = std::sqrt(std::max(next, 0.0)) * (1 - Geometry::kSlack) - Geometry::kFloor;
    return f;
  }

  // The largest float not above v.
  static float round_down(double v) {
    float f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity())
                                      : f;
  }

  // Squares below the normal float range carry an absolute error.
  static constexpr double kTiny = 1e-30;

  static double squared_norm(std::span<const float> v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    return s;
  }

  const FloatRows& centroids_;
  size_t k_, dim_;
  PackedRows packed_;
  double max_norm_ = 0;
  double error_, exact_error_;
};

// Calls found(i, Found) for every vectors[i], i in todo, in blocks.
template <typename OnFound>
void find_each(const EstimatedNearest& finder, const std::vector<std::span<const float>>& vectors,
               const std::vector<uint32_t>& todo, EstimatedNearest::Scratch& scratch,
               OnFound&& found) {
  EstimatedNearest::Found block[kPackedBlock];
  for (size_t t = 0; t < todo.size(); t += kPackedBlock) {
    const size_t nx = std::min(kPackedBlock, todo.size() - t);
    finder.find_block(vectors, todo.data() + t, nx, scratch, block);
    for (size_t v = 0; v < nx; ++v) found(todo[t + v], block[v]);
  }
}

}  // namespace

std::vector<uint32_t> assign_to_centroids(const std::vector<std::span<const float>>& vectors,
                                          const FloatRows& centroids, IvfThreads threads) {
  std::vector<uint32_t> assignment(vectors.size());
  if (EstimatedNearest::applies(vectors, centroids)) {
    const EstimatedNearest finder(centroids);
    for_chunks(vectors.size(), threads, [&](size_t begin, size_t end) {
      EstimatedNearest::Scratch scratch;
      std::vector<uint32_t> todo(end - begin);
      for (size_t i = begin; i < end; ++i) todo[i - begin] = static_cast<uint32_t>(i);
      find_each(finder, vectors, todo, scratch,
                [&](uint32_t i, const EstimatedNearest::Found& f) { assignment[i] = f.index; });
    });
    return assignment;
  }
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

namespace {

// Assignment rounds that skip most distance computations once the clusters
// settle, with exactly the assignment an exhaustive search would give.
//
// Every vector keeps an upper bound on its distance to its centroid and a
// lower bound on its distance to every other centroid (Euclidean, not
// squared). When the centroids move, the bounds widen by the movement; a
// vector whose upper bound stays clearly below both its lower bound and
// half the distance from its centroid to the nearest other centroid cannot
// change cluster, and is skipped. Otherwise its distance to its centroid
// is recomputed to tighten the bound, and failing that, every distance is
// computed as the exhaustive search does.
//
// The bounds carry Geometry's margins, so a skip only happens where the
// computed distance to the kept centroid is strictly the smallest computed
// one: the exhaustive search would pick the same centroid, ties included.
// Usable when Geometry::applies to the vectors and the seeds.
class BoundedAssigner {
 public:
  BoundedAssigner(const std::vector<std::span<const float>>& vectors, IvfThreads threads)
      : vectors_(vectors),
        threads_(threads),
        assignment_(vectors.size()),
        upper_(vectors.size()),
        lower_(vectors.size()) {}

  const std::vector<uint32_t>& assign(const FloatRows& centroids) {
    // Centroids are means of the vectors, so they keep the values bounded.
    std::optional<EstimatedNearest> finder;
    if (EstimatedNearest::available()) finder.emplace(centroids);
    std::vector<double> half_gap;
    if (!previous_.empty()) {
      widen_bounds(centroids);
      half_gap = half_gaps(centroids);
    }
    for_chunks(vectors_.size(), threads_, [&](size_t begin, size_t end) {
      // The vectors of the chunk whose bounds do not settle their centroid.
      std::vector<uint32_t> todo;
      todo.reserve(end - begin);
      for (size_t i = begin; i < end; ++i) {
        if (!previous_.empty()) {
          double limit = std::max(lower_[i], half_gap[assignment_[i]]);
          if (upper_[i] * (1 + kSlack) < limit) continue;
          upper_[i] = up(ivf_distance(vectors_[i], centroids.row(assignment_[i])));
          if (upper_[i] * (1 + kSlack) < limit) continue;
        }
        todo.push_back(static_cast<uint32_t>(i));
      }
      if (finder) {
        EstimatedNearest::Scratch scratch;
        find_each(*finder, vectors_, todo, scratch,
                  [&](uint32_t i, const EstimatedNearest::Found& f) {
                    assignment_[i] = f.index;
                    upper_[i] = up(f.distance);
                    lower_[i] = f.next_lower;
                  });
      } else {
        for (uint32_t i : todo) full_search(i, centroids);
      }
    });
    previous_ = centroids;
    return assignment_;
  }

 private:
  static constexpr double kSlack = Geometry::kSlack;
  static double up(float squared) { return Geometry::up(squared); }
  static double down(float squared) { return Geometry::down(squared); }

  // The nearest centroid as nearest_centroid_idx finds it, with bounds on
  // the distance to it and to every other centroid, from every exact
  // distance.
  void full_search(size_t i, const FloatRows& centroids) {
    std::span<const float> v = vectors_[i];
    const size_t k = centroids.size();
    size_t best = 0;
    float best_d = ivf_distance(v, centroids.row(0));
    float second_d = std::numeric_limits<float>::infinity();
    auto consider = [&](size_t c, float d) {
      if (d < best_d) {
        second_d = best_d;
        best_d = d;
        best = c;
      } else if (d < second_d) {
        second_d = d;
      }
    };
    size_t c = 1;
    for (; c + 4 <= k; c += 4) {
      const float* rows[4];
      for (size_t j = 0; j < 4; ++j) rows[j] = centroids.row(c + j).data();
      float d[4];
      l2sq4(v.data(), rows, v.size(), d);
      for (size_t j = 0; j < 4; ++j) consider(c + j, d[j]);
    }
    for (; c < k; ++c) consider(c, ivf_distance(v, centroids.row(c)));
    assignment_[i] = static_cast<uint32_t>(best);
    upper_[i] = up(best_d);
    lower_[i] = down(second_d);
  }

  // Moves every bound by how far the centroids moved since the last round.
  void widen_bounds(const FloatRows& centroids) {
    const size_t k = centroids.size();
    std::vector<double> moved(k);
    double most = 0, next_most = 0;
    size_t most_at = 0;
    for (size_t c = 0; c < k; ++c) {
      moved[c] = up(ivf_distance(previous_.row(c), centroids.row(c)));
      if (moved[c] > most) {
        next_most = most;
        most = moved[c];
        most_at = c;
      } else if (moved[c] > next_most) {
        next_most = moved[c];
      }
    }
    for (size_t i = 0; i < vectors_.size(); ++i) {
      const uint32_t a = assignment_[i];
      upper_[i] += moved[a];
      lower_[i] -= a == most_at ? next_most : most;
    }
  }

  // Half the distance from each centroid to its nearest other centroid: a
  // vector closer than that to its centroid is closer to it than to any
  // other.
  static std::vector<double> half_gaps(const FloatRows& centroids) {
    const size_t k = centroids.size();
    std::vector<float> nearest(k, std::numeric_limits<float>::infinity());
    for (size_t a = 0; a < k; ++a) {
      for (size_t b = a + 1; b < k; ++b) {
        float d = ivf_distance(centroids.row(a), centroids.row(b));
        nearest[a] = std::min(nearest[a], d);
        nearest[b] = std::min(nearest[b], d);
      }
    }
    std::vector<double> half(k);
    for (size_t c = 0; c < k; ++c) half[c] = down(nearest[c]) / 2;
    return half;
  }

  const std::vector<std::span<const float>>& vectors_;
  IvfThreads threads_;
  std::vector<uint32_t> assignment_;
  std::vector<double> upper_;
  std::vector<double> lower_;
  FloatRows previous_;
};

}  // namespace

FloatRows run_kmeans_rounds(const std::vector<std::span<const float>>& vectors, FloatRows centroids,
                            uint64_t rounds, IvfThreads threads) {
  if (rounds > 1 && Geometry::applies(vectors, centroids)) {
    BoundedAssigner assigner(vectors, threads);
    for (uint64_t r = 0; r < rounds; ++r) {
      const std::vector<uint32_t>& assignment = assigner.assign(centroids);
      centroids = recompute_centroids(clusters_of(assignment, centroids.size()), vectors, centroids,
                                      threads);
      if (cancel_requested()) break;
    }
    return centroids;
  }
  for (uint64_t r = 0; r < rounds; ++r) {
    std::vector<uint32_t> assignment = assign_to_centroids(vectors, centroids, threads);
    centroids =
        recompute_centroids(clusters_of(assignment, centroids.size()), vectors, centroids, threads);
    report_progress(r + 1, rounds);
    if (cancel_requested()) break;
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
  if (cancel_requested()) return cancelled_error();
  ProgressStep rounds_step(1, rounds + 1, rounds + 1);
  centroids = run_kmeans_rounds(vectors, std::move(centroids), rounds, threads);
  if (cancel_requested()) return cancelled_error();
  return centroids;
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
