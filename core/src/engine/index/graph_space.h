// Scores and distances between graph nodes, with the per-node norms the
// cosine forms need computed once. Every value equals what score() and
// vamana_dist() return for the same two vectors: the same kernel, the same
// operations in the same order (a norm computed ahead of time by the same
// deterministic kernel is the same float).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "tesk/engine/index/hnsw.h"
#include "tesk/engine/simd/simd.h"
#include "tesk/engine/storage/huge_pages.h"

namespace tesk::engine::graph_detail {

inline constexpr uint32_t kMetricL2 = 1;
inline constexpr uint32_t kMetricCosine = 3;
inline constexpr uint32_t kMetricMipsL2 = 4;

using Kernel = float (*)(const float*, const float*, size_t);

// The kernels the dispatching entry points would pick, resolved once.
struct Kernels {
  Kernel dot;
  Kernel l2sq;
};
inline Kernels kernels() {
  static const Kernels k =
      cpu_has_avx2() ? Kernels{dot_avx2, l2sq_avx2} : Kernels{dot_scalar, l2sq_scalar};
  return k;
}

// Order of scores, higher first; a NaN ranks after every number.
inline bool score_better(float a, float b) {
  return a > b || (std::isnan(b) && !std::isnan(a));
}
// Order of distances, lower first; a NaN ranks after every number.
inline bool dist_less(float a, float b) {
  return a < b || (std::isnan(b) && !std::isnan(a));
}

class NodeSpace {
 public:
  NodeSpace(std::span<const GraphNode> nodes, uint32_t metric)
      : nodes_(nodes), metric_(metric), k_(kernels()) {
    // Cosine scores and the cosine distance need the norms.
    if (metric != kMetricL2 && metric != kMetricMipsL2) {
      norm2_.resize(nodes.size());
      root_.resize(nodes.size());
      for (size_t i = 0; i < nodes.size(); ++i) {
        const auto& v = nodes[i].vec;
        norm2_[i] = k_.dot(v.data(), v.data(), v.size());
        root_[i] = std::sqrt(norm2_[i]);
      }
    }
  }

  // Keeps a copy of every vector side by side in node order, so that a
  // distance reads its vectors without going through the node list. Only
  // for nodes that all have one length; the values are the same floats.
  void pack() {
    if (nodes_.empty()) return;
    dim_ = nodes_[0].vec.size();
    for (const GraphNode& g : nodes_) {
      if (g.vec.size() != dim_) return;
    }
    packed_.resize(nodes_.size() * dim_);
    for (size_t i = 0; i < nodes_.size(); ++i) {
      std::copy(nodes_[i].vec.begin(), nodes_[i].vec.end(), packed_.begin() + i * dim_);
    }
  }

  size_t size() const { return nodes_.size(); }
  // A hint that node i's vector is read soon.
  void prefetch(uint32_t i) const {
    const auto& v = nodes_[i].vec;
    const char* p = reinterpret_cast<const char*>(packed_.empty() ? v.data()
                                                                  : packed_.data() + i * dim_);
    for (size_t off = 0; off < v.size() * sizeof(float); off += 64) __builtin_prefetch(p + off);
  }
  const GraphNode& node(uint32_t i) const { return nodes_[i]; }
  const Kernels& k() const { return k_; }

  // score(query = node q, document = node d).
  float score(uint32_t q, uint32_t d) const {
    const auto& a = nodes_[q].vec;
    const auto& b = nodes_[d].vec;
    size_t n = std::min(a.size(), b.size());
    if (metric_ == kMetricL2) return -k_.l2sq(a.data(), b.data(), n);
    float dt = k_.dot(a.data(), b.data(), n);
    if (metric_ != kMetricCosine) return dt;
    if (norm2_[q] == 0.0f || norm2_[d] == 0.0f) return 0.0f;
    return dt / (root_[q] * root_[d]);
  }

  // out[i] = score(q, d[i]) for every i, four at a time through the
  // interleaved kernels (each sum bit for bit the single kernel's); vectors
  // of another length take the single form.
  void score_many(uint32_t q, const uint32_t* d, size_t count, float* out) const {
    const auto& a = nodes_[q].vec;
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      const float* ptr[4];
      bool same = true;
      for (size_t k = 0; k < 4; ++k) {
        const auto& v = nodes_[d[i + k]].vec;
        ptr[k] = v.data();
        same = same && v.size() == a.size();
      }
      if (!same) {
        for (size_t k = 0; k < 4; ++k) out[i + k] = score(q, d[i + k]);
        continue;
      }
      if (metric_ == kMetricL2) {
        l2sq4(a.data(), ptr, a.size(), out + i);
        for (size_t k = 0; k < 4; ++k) out[i + k] = -out[i + k];
        continue;
      }
      dot4(a.data(), ptr, a.size(), out + i);
      if (metric_ != kMetricCosine) continue;
      for (size_t k = 0; k < 4; ++k) {
        const uint32_t dn = d[i + k];
        out[i + k] = (norm2_[q] == 0.0f || norm2_[dn] == 0.0f)
                         ? 0.0f
                         : out[i + k] / (root_[q] * root_[dn]);
      }
    }
    for (; i < count; ++i) out[i] = score(q, d[i]);
  }

  float vamana(uint32_t a_node, uint32_t b_node) const {
    const auto& a = nodes_[a_node].vec;
    const auto& b = nodes_[b_node].vec;
    size_t n = std::min(a.size(), b.size());
    if (metric_ == kMetricL2 || metric_ == kMetricMipsL2) return k_.l2sq(a.data(), b.data(), n);
    if (norm2_[a_node] == 0.0f || norm2_[b_node] == 0.0f) return 1.0f;
    return 1.0f - k_.dot(a.data(), b.data(), n) / (root_[a_node] * root_[b_node]);
  }

  // out[i] = vamana(a_node, b[i]) for every i: four at a time through the
  // interleaved kernels, which return each sum bit for bit as the single
  // kernel does (vectors of unequal lengths take the single form).
  void vamana_many(uint32_t a_node, const uint32_t* b, size_t count, float* out) const {
    const auto& a = nodes_[a_node].vec;
    const bool l2 = metric_ == kMetricL2 || metric_ == kMetricMipsL2;
    const bool packed = !packed_.empty();
    const float* a_data = packed ? packed_.data() + a_node * dim_ : a.data();
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      const float* ptr[4];
      bool same = true;
      if (packed) {
        for (size_t k = 0; k < 4; ++k) ptr[k] = packed_.data() + size_t{b[i + k]} * dim_;
        // The next four vectors are on their way while these are summed.
        for (size_t k = i + 4; k < std::min(count, i + 8); ++k) {
          const char* v = reinterpret_cast<const char*>(packed_.data() + size_t{b[k]} * dim_);
          for (size_t off = 0; off < dim_ * sizeof(float); off += 64) __builtin_prefetch(v + off);
        }
      } else {
        for (size_t k = 0; k < 4; ++k) {
          const auto& v = nodes_[b[i + k]].vec;
          ptr[k] = v.data();
          same = same && v.size() == a.size();
        }
      }
      if (!same) {
        for (size_t k = 0; k < 4; ++k) out[i + k] = vamana(a_node, b[i + k]);
        continue;
      }
      if (l2) {
        l2sq4(a_data, ptr, a.size(), out + i);
        continue;
      }
      dot4(a_data, ptr, a.size(), out + i);
      for (size_t k = 0; k < 4; ++k) {
        const uint32_t bn = b[i + k];
        out[i + k] = (norm2_[a_node] == 0.0f || norm2_[bn] == 0.0f)
                         ? 1.0f
                         : 1.0f - out[i + k] / (root_[a_node] * root_[bn]);
      }
    }
    for (; i < count; ++i) out[i] = vamana(a_node, b[i]);
  }

  // Whether the squared Euclidean distance of two nodes is below 1e-4.
  // Most pairs are far apart, which a partial sum over a few leading
  // coordinates proves without the full kernel: the kernel sums nonnegative
  // terms, so its result is at least the exact sum times (1 - (n + 8) 2^-23)
  // (generous for any summation order), and the exact sum is at least the
  // partial one, computed here in doubles (each difference and square of
  // floats is exact there, the short sum nearly so).
  bool near_duplicate(uint32_t x, uint32_t y) const {
    const auto& a = nodes_[x].vec;
    const auto& b = nodes_[y].vec;
    size_t n = std::min(a.size(), b.size());
    size_t head = std::min<size_t>(n, 8);
    double partial = 0.0;
    for (size_t i = 0; i < head; ++i) {
      double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
      partial += d * d;
    }
    double gamma = static_cast<double>(n + 8) * 0x1p-23;
    if (gamma < 0.5 && partial * (1.0 - 1e-12) * (1.0 - gamma) - 1e-30 >= 1e-4) return false;
    return k_.l2sq(a.data(), b.data(), n) < 1e-4f;
  }

 private:
  std::span<const GraphNode> nodes_;
  uint32_t metric_;
  Kernels k_;
  std::vector<float> norm2_;
  std::vector<float> root_;
  std::vector<float, HugePageAllocator<float>> packed_;
  size_t dim_ = 0;
};

}  // namespace tesk::engine::graph_detail
