// Seed choice of the graph builds and the assembly of a node-numbered bottom
// layer into the id-keyed graph.
//
// The medoid is the eligible node with the smallest sum of squared distances
// to all eligible nodes, where a sum is the 64-bit sum, in node order, of the
// 32-bit kernel distances, and the first node wins ties. Evaluating that for
// every node is quadratic; instead every node's sum is estimated from
//   sum_j |x_i - x_j|^2 = c |x_i|^2 - 2 x_i . S + sum_j |x_j|^2
// in doubles, together with a rigorous bound on how far the true sum can be
// from the estimate and how far the kernel-computed sum can be from the true
// one. Only nodes whose interval reaches below the smallest upper bound can be
// the medoid; their sums are then computed literally. Nodes with bitwise
// equal vectors have equal literal sums, so one of each such group is enough.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "graph_space.h"
#include "tesk/engine/index/hnsw.h"

namespace tesk::engine {

using graph_detail::score_better;

namespace {

uint64_t hash_vector(std::span<const float> v) {
  uint64_t h = 1469598103934665603ull;
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (size_t i = 0; i < v.size() * sizeof(float); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

double literal_sum(const graph_detail::Kernels& k, std::span<const GraphNode> nodes,
                   const std::vector<uint32_t>& eligible, uint32_t i) {
  const float* a = nodes[i].vec.data();
  size_t d = nodes[i].vec.size();
  double sum = 0.0;
  for (uint32_t j : eligible) sum += static_cast<double>(k.l2sq(a, nodes[j].vec.data(), d));
  return sum;
}

uint32_t find_medoid(std::span<const GraphNode> nodes, const std::vector<uint32_t>& eligible) {
  const auto k = graph_detail::kernels();
  const size_t c = eligible.size();
  const size_t d = nodes[eligible[0]].vec.size();

  // Large or non-finite values could overflow the 32-bit kernel where the
  // doubles do not; such inputs take the literal route for every node.
  bool tame = true;
  std::vector<double> s(d, 0.0), sabs(d, 0.0);
  double total = 0.0;
  std::vector<double> norm(c);
  for (size_t e = 0; e < c; ++e) {
    const float* x = nodes[eligible[e]].vec.data();
    double nn = 0.0;
    for (size_t t = 0; t < d; ++t) {
      double v = x[t];
      if (!(std::fabs(v) < 1e15)) tame = false;
      s[t] += v;
      sabs[t] += std::fabs(v);
      nn += v * v;
    }
    norm[e] = nn;
    total += nn;
  }

  std::vector<uint32_t> cand;
  if (tame) {
    const double cd = static_cast<double>(c);
    const double est_err = (cd + static_cast<double>(d) + 16.0) * 0x1p-52;
    const double kernel_err = (static_cast<double>(d) + 16.0) * 0x1p-23 * 1.01 + cd * 0x1p-52;
    std::vector<double> lo(c), hi(c);
    double best_hi = std::numeric_limits<double>::infinity();
    for (size_t e = 0; e < c; ++e) {
      const float* x = nodes[eligible[e]].vec.data();
      double b = 0.0, babs = 0.0;
      for (size_t t = 0; t < d; ++t) {
        b += static_cast<double>(x[t]) * s[t];
        babs += std::fabs(static_cast<double>(x[t])) * sabs[t];
      }
      double f = cd * norm[e] - 2.0 * b + total;
      double mag = cd * norm[e] + 2.0 * babs + total;
      double err = est_err * mag;
      lo[e] = std::max(0.0, f - err) * (1.0 - kernel_err) - 1e-30;
      hi[e] = (f + err) * (1.0 + kernel_err) + 1e-30;
      best_hi = std::min(best_hi, hi[e]);
    }
    for (size_t e = 0; e < c; ++e) {
      if (lo[e] <= best_hi) cand.push_back(static_cast<uint32_t>(e));
    }
  } else {
    cand.resize(c);
    std::iota(cand.begin(), cand.end(), 0u);
  }

  // Literal sums of the candidates, one per group of equal vectors.
  std::unordered_map<uint64_t, std::vector<uint32_t>> groups;
  uint32_t best = UINT32_MAX;
  double best_sum = 0.0;
  for (uint32_t e : cand) {
    uint32_t i = eligible[e];
    auto& same = groups[hash_vector(nodes[i].vec)];
    bool repeat = false;
    for (uint32_t r : same) {
      if (std::memcmp(nodes[r].vec.data(), nodes[i].vec.data(), d * sizeof(float)) == 0) {
        repeat = true;
        break;
      }
    }
    if (repeat) continue;  // an earlier node holds the same sum and wins the tie
    same.push_back(i);
    double sum = literal_sum(k, nodes, eligible, i);
    // The first node wins ties; a NaN sum never wins over a number.
    if (best == UINT32_MAX || sum < best_sum || (std::isnan(best_sum) && !std::isnan(sum))) {
      best = i;
      best_sum = sum;
    }
  }
  return best;
}

}  // namespace

std::vector<uint32_t> choose_hnsw_entry_nodes(std::span<const GraphNode> nodes) {
  std::vector<uint32_t> seeds;
  if (nodes.empty()) return seeds;
  const size_t d = nodes[0].vec.size();
  std::vector<uint32_t> eligible;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].vec.size() == d) eligible.push_back(i);
  }
  const size_t c = eligible.size();
  const size_t k =
      std::min(c, std::max<size_t>(8, static_cast<size_t>(std::ceil(std::sqrt(double(c))))));

  uint32_t medoid = find_medoid(nodes, eligible);
  const auto kern = graph_detail::kernels();
  // Distance of every eligible node to its nearest chosen seed, and which
  // seed that is.
  std::vector<float> nearest(c, std::numeric_limits<float>::infinity());
  std::vector<uint32_t> nearest_seed(c, 0);
  std::vector<uint8_t> chosen(c, 0);
  // A node j whose nearest seed s lies at distance v_js cannot come closer to
  // a new seed t when sqrt(v_st) - sqrt(v_js) (the triangle inequality, with
  // the kernel's relative error of at most gamma on both values) still puts
  // the kernel's result at or above v_js; such nodes skip the distance. Only
  // used for finite data, where that error bound holds.
  bool finite = true;
  for (uint32_t i : eligible) {
    for (float x : nodes[i].vec) finite = finite && std::fabs(x) < 1e15f;
  }
  const double gamma = (static_cast<double>(d) + 16.0) * 0x1p-23;
  const bool bound_ok = finite && gamma < 0.25;
  std::vector<float> to_new;  // kernel distance from the new seed to each seed
  auto add_seed = [&](size_t e) {
    chosen[e] = 1;
    uint32_t s = eligible[e];
    const uint32_t t = static_cast<uint32_t>(seeds.size());
    seeds.push_back(s);
    const float* a = nodes[s].vec.data();
    to_new.resize(seeds.size());
    for (uint32_t i = 0; i < t; ++i) to_new[i] = kern.l2sq(nodes[seeds[i]].vec.data(), a, d);
    for (size_t j = 0; j < c; ++j) {
      if (chosen[j]) continue;
      if (bound_ok && t > 0 && std::isfinite(nearest[j])) {
        double far = std::sqrt(static_cast<double>(to_new[nearest_seed[j]]) / (1.0 + gamma));
        double near = std::sqrt(static_cast<double>(nearest[j]) / (1.0 - gamma));
        double lb = far - near;
        if (lb > 0.0 && lb * lb * (1.0 - gamma) * (1.0 - 1e-9) - 1e-30 >= double(nearest[j])) {
          continue;
        }
      }
      float dist = kern.l2sq(nodes[eligible[j]].vec.data(), a, d);
      if (dist < nearest[j] || std::isnan(nearest[j])) {
        nearest[j] = dist;
        nearest_seed[j] = t;
      }
    }
  };
  for (size_t e = 0; e < c; ++e) {
    if (nodes[eligible[e]].id == nodes[medoid].id) add_seed(e);
  }
  while (seeds.size() < k) {
    size_t pick = SIZE_MAX;
    for (size_t j = 0; j < c; ++j) {
      if (chosen[j]) continue;
      if (pick == SIZE_MAX || score_better(nearest[j], nearest[pick])) pick = j;
    }
    if (pick == SIZE_MAX) break;
    add_seed(pick);
  }
  return seeds;
}

std::vector<std::string_view> choose_hnsw_entry_ids(std::span<const GraphNode> nodes,
                                                    uint32_t metric) {
  (void)metric;  // seeds are chosen by squared Euclidean distance under every metric
  std::vector<std::string_view> ids;
  for (uint32_t s : choose_hnsw_entry_nodes(nodes)) ids.push_back(nodes[s].id);
  return ids;
}

GraphPtr graph_from_node_lists(std::span<const GraphNode> nodes,
                               const std::vector<std::vector<uint32_t>>& adj,
                               std::span<const uint32_t> entry_nodes) {
  const size_t n = nodes.size();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return nodes[a].id < nodes[b].id; });
  ProximityGraph::Parts p;
  std::vector<uint32_t> rank(n);
  // For each distinct id, the last node in storage order (the last of its
  // run after the stable sort) provides the list.
  std::vector<uint32_t> owner;
  for (size_t i = 0; i < n; ++i) {
    if (i == 0 || nodes[order[i]].id != nodes[order[i - 1]].id) {
      p.ids.emplace_back(nodes[order[i]].id);
      owner.push_back(order[i]);
    } else {
      owner.back() = order[i];
    }
    rank[order[i]] = static_cast<uint32_t>(p.ids.size() - 1);
  }
  const size_t ids = p.ids.size();
  p.has_adj.assign(ids, 1);
  p.offsets.assign(ids + 1, 0);
  size_t total = 0;
  for (size_t r = 0; r < ids; ++r) total += owner[r] < adj.size() ? adj[owner[r]].size() : 0;
  p.neighbours.reserve(total);
  for (size_t r = 0; r < ids; ++r) {
    if (owner[r] < adj.size()) {
      for (uint32_t v : adj[owner[r]]) p.neighbours.push_back(rank[v]);
    }
    p.offsets[r + 1] = p.neighbours.size();
  }
  for (uint32_t s : entry_nodes) p.entry_ids.push_back(rank[s]);
  if (!p.entry_ids.empty()) {
    p.entry_id = p.entry_ids[0];
  } else {
    // No node: `entry_id` is "", which the table must hold like any id.
    p.ids.emplace_back();
    p.has_adj.push_back(0);
    p.offsets.push_back(p.neighbours.size());
    p.entry_id = static_cast<uint32_t>(p.ids.size() - 1);
  }
  return std::make_shared<const ProximityGraph>(std::move(p));
}

}  // namespace tesk::engine
