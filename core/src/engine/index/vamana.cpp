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
#include <cmath>
#include <limits>

#include "graph_space.h"
#include "tesk/thread_pool.h"

namespace tesk::engine {

using graph_detail::dist_less;
using graph_detail::NodeSpace;

namespace {

constexpr size_t kDefaultMaxc = 750;
// Above this many examined candidates a prune keeps no table of pair
// distances (k x k floats).
constexpr size_t kMaxMemo = 1024;
// The most memory the pair distances kept between prunes may take; nodes
// past it keep none.
constexpr size_t kListPairBudget = size_t{3} << 30;
constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();

// The occlusion passes and the saturation over `cands`; `picked` receives
// the chosen candidates as positions in `cands`. `memo`, when given, holds
// for every j < l < k the distance of candidates j and l at memo[j * k + l],
// NaN where it is not known yet; the prune reads it and records there every
// distance it computes. A distance that is itself NaN reads as unknown and
// is computed again, to the same NaN, so a table changes no decision.
void prune_core(const NodeSpace& sp, uint32_t p, std::span<const VamanaCandidate> cands,
                double alpha, size_t r, size_t maxc, bool saturate, float* memo,
                std::vector<uint32_t>& picked) {
  picked.clear();
  const size_t n = cands.size();
  if (n == 0) return;
  const size_t k = std::min(std::max<size_t>(maxc, 1), n);
  // Scratch reused by every prune of the thread.
  thread_local std::vector<double> factor;
  thread_local std::vector<uint32_t> pending, missing, nodes;
  thread_local std::vector<float> dists;
  factor.assign(k, 0.0);
  constexpr double kUsed = DBL_MAX;
  if (alpha + 1e-6 >= 1.0) {
    double a = 1.0;
    while (picked.size() < r) {
      for (size_t j = 0; j < k && picked.size() < r; ++j) {
        if (factor[j] > a) continue;
        factor[j] = kUsed;
        const uint32_t cj = cands[j].node;
        if (cj == p) continue;
        picked.push_back(static_cast<uint32_t>(j));
        // Each later candidate's update depends only on its own factor and
        // its distance to cj, so the distances are found first (the unknown
        // ones computed in batches) and applied in order.
        pending.clear();
        for (size_t l = j + 1; l < k; ++l) {
          if (factor[l] <= alpha) pending.push_back(static_cast<uint32_t>(l));
        }
        float* row = memo ? memo + j * k : nullptr;
        missing.clear();
        nodes.clear();
        for (uint32_t l : pending) {
          if (row && !std::isnan(row[l])) continue;
          missing.push_back(l);
          nodes.push_back(cands[l].node);
        }
        dists.resize(nodes.size());
        sp.vamana_many(cj, nodes.data(), nodes.size(), dists.data());
        if (row) {
          for (size_t i = 0; i < missing.size(); ++i) row[missing[i]] = dists[i];
        }
        for (size_t i = 0; i < pending.size(); ++i) {
          const uint32_t l = pending[i];
          const float d = row ? row[l] : dists[i];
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
    for (size_t j = 0; j < n && picked.size() < r; ++j) {
      const uint32_t c = cands[j].node;
      if (c == p) continue;
      bool taken = false;
      for (uint32_t i : picked) taken = taken || cands[i].node == c;
      if (!taken) picked.push_back(static_cast<uint32_t>(j));
    }
  }
}

std::vector<uint32_t> prune_in(const NodeSpace& sp, uint32_t p,
                               std::span<const VamanaCandidate> cands, double alpha, size_t r,
                               size_t maxc, bool saturate) {
  // Within one prune no pair is evaluated twice (a pass evaluates pairs of
  // a node it chooses, and no node is chosen twice), so no table is kept.
  std::vector<uint32_t> picked;
  prune_core(sp, p, cands, alpha, r, maxc, saturate, nullptr, picked);
  for (uint32_t& i : picked) i = cands[i].node;
  return picked;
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

// Distances between the members of each neighbour list, by list position,
// kept from one prune of the list to the next: a list changes by one
// appended member at a time and a prune keeps a subset of it, so most of
// the pairs a prune examines were examined by the list's previous prune.
// A distance depends only on the two vectors, so a kept value never goes
// stale; NaN marks a pair not known. Slots hold positions 0..r (a list is
// at most r + 1 long, just before its prune); pair (a, b), a < b, sits at
// b (b - 1) / 2 + a.
class ListPairs {
 public:
  ListPairs(size_t n, size_t r) : slots_(r + 1) {
    stride_ = slots_ * (slots_ - 1) / 2;
    const size_t bytes = std::max<size_t>(stride_ * sizeof(float), 1);
    kept_ = std::min(n, kListPairBudget / bytes);
    if (stride_ == 0) kept_ = 0;
    data_.assign(kept_ * stride_, kUnknown);
  }
  static size_t at(size_t a, size_t b) {
    return a < b ? b * (b - 1) / 2 + a : a * (a - 1) / 2 + b;
  }
  // The table of node b, or null when b keeps none.
  float* of(uint32_t b) { return b < kept_ ? data_.data() + b * stride_ : nullptr; }
  // Forgets what the slot held before a new member takes it.
  void clear_slot(uint32_t b, size_t slot) {
    float* t = of(b);
    if (!t || slot >= slots_) return;
    std::fill(t + at(0, slot), t + at(0, slot) + slot, kUnknown);
  }

 private:
  size_t slots_;
  size_t stride_ = 0;
  size_t kept_ = 0;
  std::vector<float> data_;
};

struct Lists {
  std::vector<std::vector<uint32_t>> adj;
  std::vector<std::vector<float>> dist;  // vamana_dist of each member to the owner
};

struct InitialEdges {
  const NodeSpace* sp;
  const Settings* s;
  Lists* lists;
  ListPairs* pairs;
};

// A node's first prune, over its candidate pool; the pair distances it
// computed between members it chose are kept for the list's later prunes.
void initial_edges_sink(void* ctx, uint32_t p, std::vector<VamanaCandidate>& pool) {
  auto* e = static_cast<InitialEdges*>(ctx);
  const Settings& s = *e->s;
  const size_t k = std::min(std::max<size_t>(s.maxc, 1), pool.size());
  thread_local std::vector<float> memo;
  thread_local std::vector<uint32_t> picked;
  float* table = e->pairs->of(p);
  const bool use = table && k <= kMaxMemo;
  if (use) memo.assign(k * k, kUnknown);
  prune_core(*e->sp, p, pool, s.alpha, s.r, s.maxc, s.saturate, use ? memo.data() : nullptr,
             picked);
  if (use) {
    for (size_t b = 1; b < picked.size(); ++b) {
      for (size_t a = 0; a < b; ++a) {
        const uint32_t ia = picked[a], ib = picked[b];
        float v = kUnknown;
        if (ia < k && ib < k) v = ia < ib ? memo[ia * k + ib] : memo[ib * k + ia];
        table[ListPairs::at(a, b)] = v;
      }
    }
  }
  std::vector<uint32_t>& list = e->lists->adj[p];
  std::vector<float>& list_d = e->lists->dist[p];
  list.clear();
  list_d.clear();
  for (uint32_t i : picked) {
    list.push_back(pool[i].node);
    list_d.push_back(pool[i].dist);
  }
}

// The prune of b's over-full list: its members by distance to b (stable),
// with the pair distances kept from earlier prunes.
void reprune(const NodeSpace& sp, const Settings& s, Lists& lists, ListPairs& pairs,
             uint32_t b) {
  std::vector<uint32_t>& list = lists.adj[b];
  std::vector<float>& list_d = lists.dist[b];
  const size_t m = list.size();
  thread_local std::vector<uint32_t> order, picked;
  thread_local std::vector<VamanaCandidate> cands;
  thread_local std::vector<float> memo, next;
  order.resize(m);
  for (size_t i = 0; i < m; ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    return dist_less(list_d[x], list_d[y]);
  });
  cands.resize(m);
  for (size_t i = 0; i < m; ++i) cands[i] = {list[order[i]], list_d[order[i]]};
  const size_t k = std::min(std::max<size_t>(s.maxc, 1), m);
  float* table = pairs.of(b);
  const bool use = k <= kMaxMemo;
  if (use) {
    memo.resize(k * k);
    for (size_t j = 0; j < k; ++j) {
      float* row = memo.data() + j * k;
      for (size_t l = j + 1; l < k; ++l) {
        row[l] = table ? table[ListPairs::at(order[j], order[l])] : kUnknown;
      }
    }
  }
  prune_core(sp, b, cands, s.alpha, s.r, s.maxc, s.saturate, use ? memo.data() : nullptr,
             picked);
  if (table) {
    const size_t mm = picked.size();
    next.resize(mm > 1 ? mm * (mm - 1) / 2 : 0);
    for (size_t y = 1; y < picked.size(); ++y) {
      for (size_t x = 0; x < y; ++x) {
        const uint32_t ix = picked[x], iy = picked[y];
        float v;
        if (use && ix < k && iy < k) {
          v = ix < iy ? memo[ix * k + iy] : memo[iy * k + ix];
        } else {
          v = table[ListPairs::at(order[ix], order[iy])];
        }
        next[ListPairs::at(x, y)] = v;
      }
    }
    std::copy(next.begin(), next.end(), table);
  }
  list.clear();
  list_d.clear();
  for (uint32_t i : picked) {
    list.push_back(cands[i].node);
    list_d.push_back(cands[i].dist);
  }
}

// The graph over nodes that all have one length, by their numbers there.
VamanaLists build_over(std::span<const GraphNode> nodes, const VamanaParams& params) {
  const Settings s = settings_of(params);
  const size_t n = nodes.size();
  NodeSpace sp(nodes, params.metric);
  Lists lists;
  lists.adj.resize(n);
  lists.dist.resize(n);
  ListPairs pairs(n, s.r);

  InitialEdges ctx{&sp, &s, &lists, &pairs};
  vamana_candidate_pools(nodes, s.lb, params.metric, &initial_edges_sink, &ctx);

  // Reverse edges. The lists p's edges touch are distinct and none is p's
  // own, so their appends and prunes are independent of each other and run
  // side by side; p's own list is read before any of them.
  const bool parallel = global_pool_size() > 1;
  std::vector<uint32_t> mine, full;
  std::vector<float> mine_d;
  for (uint32_t p = 0; p < n; ++p) {
    mine = lists.adj[p];
    mine_d = lists.dist[p];
    full.clear();
    for (size_t i = 0; i < mine.size(); ++i) {
      const uint32_t b = mine[i];
      std::vector<uint32_t>& list = lists.adj[b];
      if (std::find(list.begin(), list.end(), p) == list.end()) {
        pairs.clear_slot(b, list.size());
        list.push_back(p);
        lists.dist[b].push_back(mine_d[i]);
      }
      if (list.size() > s.r) full.push_back(b);
    }
    if (parallel && full.size() > 1) {
      global_pool().parallel_for(full.size(),
                                 [&](size_t i) { reprune(sp, s, lists, pairs, full[i]); });
    } else {
      for (uint32_t b : full) reprune(sp, s, lists, pairs, b);
    }
  }

  VamanaLists out;
  out.adj = std::move(lists.adj);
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
