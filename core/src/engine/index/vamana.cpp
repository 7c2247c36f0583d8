// Vamana construction: exact candidate pools, robust prune, reverse edges.
//
// Next to every stored edge sits its vamana_dist from the list's owner. The
// distance is symmetric bit for bit (the squared difference and the product
// of two floats do not depend on their order, and the kernels sum the terms
// in index order), so the distance stored in p's list for b is also the
// distance of b's reverse edge to p, and re-ordering an over-full list needs
// no distance recomputed.
#include "tesk/engine/index/vamana.h"

#include <algorithm>
#include <cfloat>
#include <limits>

#include "graph_space.h"

namespace tesk::engine {

using graph_detail::dist_less;
using graph_detail::NodeSpace;

namespace {

constexpr size_t kDefaultMaxc = 750;

std::vector<uint32_t> prune_in(const NodeSpace& sp, uint32_t p,
                               std::span<const VamanaCandidate> cands, double alpha, size_t r,
                               size_t maxc, bool saturate) {
  std::vector<uint32_t> result;
  const size_t n = cands.size();
  if (n == 0) return result;
  const size_t k = std::min(std::max<size_t>(maxc, 1), n);
  // Scratch reused by every prune of the thread.
  thread_local std::vector<double> factor;
  thread_local std::vector<uint32_t> pending, nodes;
  thread_local std::vector<float> dists;
  factor.assign(k, 0.0);
  constexpr double kUsed = DBL_MAX;
  if (alpha + 1e-6 >= 1.0) {
    double a = 1.0;
    while (result.size() < r) {
      for (size_t j = 0; j < k && result.size() < r; ++j) {
        if (factor[j] > a) continue;
        factor[j] = kUsed;
        const uint32_t cj = cands[j].node;
        if (cj == p) continue;
        result.push_back(cj);
        // Each later candidate's update depends only on its own factor and
        // its distance to cj, so the distances are computed first, in
        // batches, and applied in order.
        pending.clear();
        nodes.clear();
        for (size_t l = j + 1; l < k; ++l) {
          if (factor[l] > alpha) continue;
          pending.push_back(static_cast<uint32_t>(l));
          nodes.push_back(cands[l].node);
        }
        dists.resize(nodes.size());
        sp.vamana_many(cj, nodes.data(), nodes.size(), dists.data());
        for (size_t i = 0; i < pending.size(); ++i) {
          const uint32_t l = pending[i];
          const float d = dists[i];
          if (d <= 0.0f) {
            factor[l] = kUsed;
          } else {
            factor[l] = std::max(factor[l], static_cast<double>(cands[l].dist) / d);
          }
        }
      }
      a *= 1.2;
      if (!(a <= alpha + 1e-6)) break;
    }
  }
  if (saturate && alpha > 1.0) {
    for (size_t j = 0; j < n && result.size() < r; ++j) {
      uint32_t c = cands[j].node;
      if (c == p || std::find(result.begin(), result.end(), c) != result.end()) continue;
      result.push_back(c);
    }
  }
  return result;
}

struct Settings {
  size_t r;
  size_t lb;
  double alpha;
  size_t maxc;
  bool saturate;
};

Settings settings_of(const VamanaParams& p) {
  Settings s;
  s.r = static_cast<size_t>(p.max_degree);
  s.lb = static_cast<size_t>(std::max(p.list_size, p.max_degree));
  s.alpha = p.alpha <= 0.0 ? 1.2 : p.alpha;
  s.maxc = p.maxc == 0 ? kDefaultMaxc : static_cast<size_t>(p.maxc);
  s.saturate = p.saturate;
  return s;
}

// The distance of each chosen node, looked up in the candidates it came from.
std::vector<float> dists_of(std::span<const uint32_t> chosen,
                            std::span<const VamanaCandidate> cands) {
  std::vector<float> out;
  out.reserve(chosen.size());
  for (uint32_t c : chosen) {
    for (const VamanaCandidate& x : cands) {
      if (x.node == c) {
        out.push_back(x.dist);
        break;
      }
    }
  }
  return out;
}

struct InitialEdges {
  const NodeSpace* sp;
  const Settings* s;
  std::vector<std::vector<uint32_t>>* adj;
  std::vector<std::vector<float>>* dist;
};

void initial_edges_sink(void* ctx, uint32_t p, std::vector<VamanaCandidate>& pool) {
  auto* e = static_cast<InitialEdges*>(ctx);
  const Settings& s = *e->s;
  std::vector<uint32_t> chosen = prune_in(*e->sp, p, pool, s.alpha, s.r, s.maxc, s.saturate);
  (*e->dist)[p] = dists_of(chosen, pool);
  (*e->adj)[p] = std::move(chosen);
}

// The graph over nodes that all have one length, by their numbers there.
VamanaLists build_over(std::span<const GraphNode> nodes, const VamanaParams& params) {
  const Settings s = settings_of(params);
  const size_t n = nodes.size();
  NodeSpace sp(nodes, params.metric);
  std::vector<std::vector<uint32_t>> adj(n);
  std::vector<std::vector<float>> dist(n);

  InitialEdges ctx{&sp, &s, &adj, &dist};
  vamana_candidate_pools(nodes, s.lb, params.metric, &initial_edges_sink, &ctx);

  std::vector<VamanaCandidate> cands;
  for (uint32_t p = 0; p < n; ++p) {
    const std::vector<uint32_t> mine = adj[p];
    const std::vector<float> mine_d = dist[p];
    for (size_t i = 0; i < mine.size(); ++i) {
      const uint32_t b = mine[i];
      std::vector<uint32_t>& list = adj[b];
      std::vector<float>& list_d = dist[b];
      if (std::find(list.begin(), list.end(), p) == list.end()) {
        list.push_back(p);
        list_d.push_back(mine_d[i]);
      }
      if (list.size() <= s.r) continue;
      cands.clear();
      for (size_t j = 0; j < list.size(); ++j) cands.push_back({list[j], list_d[j]});
      std::stable_sort(cands.begin(), cands.end(),
                       [](const VamanaCandidate& x, const VamanaCandidate& y) {
                         return dist_less(x.dist, y.dist);
                       });
      std::vector<uint32_t> chosen = prune_in(sp, b, cands, s.alpha, s.r, s.maxc, s.saturate);
      list_d = dists_of(chosen, cands);
      list = std::move(chosen);
    }
  }

  VamanaLists out;
  out.adj = std::move(adj);
  out.entry_nodes = choose_hnsw_entry_nodes(nodes);
  return out;
}

// The nodes that take part in the graph: those as long as node 0's vector.
std::vector<uint32_t> eligible_nodes(std::span<const GraphNode> nodes) {
  std::vector<uint32_t> out;
  if (nodes.empty()) return out;
  const size_t d = nodes[0].vec.size();
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].vec.size() == d) out.push_back(i);
  }
  return out;
}

Status check_params(const VamanaParams& params) {
  if (params.max_degree == 0) return Error::invalid_argument("vamana max_degree must be > 0");
  return Status::OK();
}

}  // namespace

std::vector<uint32_t> robust_prune(uint32_t p, std::span<const VamanaCandidate> cands,
                                   std::span<const GraphNode> nodes, double alpha, size_t r,
                                   size_t maxc, bool saturate, uint32_t metric) {
  NodeSpace sp(nodes, metric);
  return prune_in(sp, p, cands, alpha, r, maxc, saturate);
}

Result<VamanaLists> build_vamana_lists(std::span<const GraphNode> nodes,
                                       const VamanaParams& params) {
  TESK_RETURN_IF_ERROR(check_params(params));
  VamanaLists out;
  out.adj.resize(nodes.size());
  std::vector<uint32_t> elig = eligible_nodes(nodes);
  if (elig.empty()) return out;
  std::vector<GraphNode> sub;
  sub.reserve(elig.size());
  for (uint32_t i : elig) sub.push_back(nodes[i]);
  VamanaLists built = build_over(sub, params);
  for (size_t i = 0; i < elig.size(); ++i) {
    std::vector<uint32_t>& list = out.adj[elig[i]];
    list.reserve(built.adj[i].size());
    for (uint32_t v : built.adj[i]) list.push_back(elig[v]);
  }
  for (uint32_t s : built.entry_nodes) out.entry_nodes.push_back(elig[s]);
  return out;
}

Result<GraphPtr> build_vamana_graph(std::span<const GraphNode> nodes, const VamanaParams& params) {
  TESK_RETURN_IF_ERROR(check_params(params));
  std::vector<uint32_t> elig = eligible_nodes(nodes);
  // Nodes outside the graph have no list at all, so the graph is assembled
  // over the eligible nodes alone (their order, hence every tie, is kept).
  std::vector<GraphNode> sub;
  sub.reserve(elig.size());
  for (uint32_t i : elig) sub.push_back(nodes[i]);
  if (sub.empty()) return graph_from_node_lists(sub, {}, {});
  VamanaLists built = build_over(sub, params);
  return graph_from_node_lists(sub, built.adj, built.entry_nodes);
}

std::vector<VamanaCandidate> vamana_candidate_pool_reference(std::span<const GraphNode> nodes,
                                                             uint32_t p, size_t lb,
                                                             uint32_t metric) {
  std::vector<VamanaCandidate> all;
  all.reserve(nodes.size());
  for (uint32_t q = 0; q < nodes.size(); ++q) {
    if (q != p) all.push_back({q, vamana_dist(nodes[p].vec, nodes[q].vec, metric)});
  }
  std::stable_sort(all.begin(), all.end(), [](const VamanaCandidate& x, const VamanaCandidate& y) {
    return dist_less(x.dist, y.dist);
  });
  if (all.size() > lb) all.resize(lb);
  return all;
}

}  // namespace tesk::engine
