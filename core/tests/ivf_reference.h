// A literal, unoptimised reading of the IVF clustering, shared by the IVF
// tests as the reference the engine must match bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tesk/engine/simd/simd.h"

namespace ivf_reference {

using Vecs = std::vector<std::vector<float>>;
using tesk::engine::l2sq;

// Squared distance over the common prefix only, so vectors of different lengths are compared on
// their first min(a.size(), b.size()) coordinates instead of failing.
inline float ref_dist(const std::vector<float>& a, const std::vector<float>& b) {
  return l2sq(a.data(), b.data(), std::min(a.size(), b.size()));
}

// Farthest-point seeding from v[0]: each round takes the unchosen vector whose nearest chosen seed
// is farthest away, giving min(v.size(), k) seeds, or none for empty input or k of 0.
inline Vecs ref_seeds(const Vecs& v, size_t k) {
  Vecs seeds;
  if (v.empty() || k == 0) return seeds;
  size_t target = std::min(v.size(), k);
  std::vector<bool> chosen(v.size(), false);
  seeds.push_back(v[0]);
  chosen[0] = true;
  while (seeds.size() < target) {
    bool have = false;
    size_t best = 0;
    float best_d = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (chosen[i]) continue;
      float m = std::numeric_limits<float>::infinity();
      for (const auto& s : seeds) {
        float d = ref_dist(v[i], s);
        // NaN distances are skipped, so a vector whose every distance is NaN keeps +inf and wins
        // the next round.
        if (!std::isnan(d) && d < m) m = d;
      }
      // The strict comparison keeps the earliest index on ties, and !have still picks one when
      // every minimum is 0; for three identical vectors the second seed is index 1.
      if (!have || m > best_d) {
        have = true;
        best = i;
        best_d = m;
      }
    }
    chosen[best] = true;
    seeds.push_back(v[best]);
  }
  return seeds;
}

inline size_t ref_nearest(const std::vector<float>& v, const Vecs& c) {
  // With no centroid or one, the answer is 0 without computing a distance.
  if (c.size() < 2) return 0;
  size_t best = 0;
  float bd = ref_dist(v, c[0]);
  for (size_t i = 1; i < c.size(); ++i) {
    float d = ref_dist(v, c[i]);
    // Strict less-than: equal distances keep the lowest index, and a NaN distance never replaces
    // the current best.
    if (d < bd) {
      bd = d;
      best = i;
    }
  }
  return best;
}

// The recompute of the query-time path: clusters of ids, an id → vector map.
inline Vecs ref_recompute(const std::vector<std::vector<std::string>>& clusters,
                   const std::vector<std::pair<std::string, std::vector<float>>>& pairs,
                   const Vecs& prev) {
  // The map's range constructor keeps the first pair of a repeated id.
  std::map<std::string, std::vector<float>> by_id(pairs.begin(), pairs.end());
  Vecs out = prev;
  for (size_t i = 0; i < prev.size(); ++i) {
    std::vector<float> sum(prev[i].size(), 0.0f);
    size_t found = 0;
    for (const auto& id : clusters[i]) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      ++found;
      for (size_t j = 0; j < std::min(sum.size(), it->second.size()); ++j) sum[j] += it->second[j];
    }
    // A cluster with no resolvable id keeps its previous centroid.
    if (found == 0) continue;
    for (float& x : sum) x /= static_cast<float>(found);
    out[i] = sum;
  }
  return out;
}

inline Vecs ref_centroids(const Vecs& v, uint64_t n_list, uint64_t n_iters) {
  Vecs c = ref_seeds(v, std::min<uint64_t>(v.size(), n_list));
  // An n_iters of 0 means three rounds.
  uint64_t rounds = n_iters ? n_iters : 3;
  for (uint64_t r = 0; r < rounds; ++r) {
    std::vector<std::vector<size_t>> members(c.size());
    for (size_t i = 0; i < v.size(); ++i) members[ref_nearest(v[i], c)].push_back(i);
    for (size_t k = 0; k < c.size(); ++k) {
      // Empty clusters keep their current centroid; members must be at least as long as it.
      if (members[k].empty()) continue;
      std::vector<float> sum(c[k].size(), 0.0f);
      for (size_t m : members[k]) {
        for (size_t j = 0; j < sum.size(); ++j) sum[j] += v[m][j];
      }
      for (float& x : sum) x /= static_cast<float>(members[k].size());
      c[k] = sum;
    }
  }
  return c;
}

inline std::vector<std::vector<std::string>> ref_postings(const std::vector<std::string>& ids,
                                                   const Vecs& v, const Vecs& c) {
  std::vector<std::vector<std::string>> out(c.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // Vectors whose length differs from the first centroid's are left out of every list; c must
    // not be empty.
    if (v[i].size() != c[0].size()) continue;
    out[ref_nearest(v[i], c)].push_back(ids[i]);
  }
  return out;
}

// Clustered data with exact duplicates and integer-valued coordinates, so
// equal distances (ties) are common and exact.
inline Vecs clustered_data(size_t n, size_t dim, uint32_t seed, bool integers) {
  // Output depends only on the seed; in integer mode the seven centres are multiples of 4 in [-12,
  // 12] and offsets lie in [-3, 3].
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_int_distribution<int> small(-3, 3);
  Vecs centers;
  for (int c = 0; c < 7; ++c) {
    std::vector<float> x(dim);
    for (float& e : x) e = integers ? static_cast<float>(small(rng) * 4) : noise(rng) * 6.0f;
    centers.push_back(x);
  }
  Vecs out;
  for (size_t i = 0; i < n; ++i) {
    // Indices 5, 10, 15 and so on copy a random vector already emitted, so exact duplicates occur.
    if (i > 0 && i % 5 == 0) {
      out.push_back(out[rng() % out.size()]);  // a duplicate of an earlier vector
      continue;
    }
    std::vector<float> x = centers[rng() % centers.size()];
    for (float& e : x) e += integers ? static_cast<float>(small(rng)) : noise(rng);
    out.push_back(x);
  }
  return out;
}

inline std::vector<std::string> make_ids(size_t n) {
  std::vector<std::string> ids;
  // Ids are "d" followed by the vector's index.
  for (size_t i = 0; i < n; ++i) ids.push_back("d" + std::to_string(i));
  return ids;
}

}  // namespace ivf_reference
