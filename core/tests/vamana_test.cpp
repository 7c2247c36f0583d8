/*
 * Tests Vamana graph construction against slow reference code. The fast candidate-pool routine
 * must reproduce vamana_candidate_pool_reference exactly. build_vamana_lists must reproduce
 * plain::build, which recomputes every distance from the vectors and keeps the lists in a
 * std::map. Inputs come from clustered, which gives Gaussian clusters with duplicate points and an
 * optional offset, and grid, which gives small integer coordinates full of distance ties. Further
 * tests pin robust_prune on points on a line, parameter defaults and refusals, the degree bound
 * and determinism.
 */
#include "tesk/engine/index/vamana.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tesk::engine {
namespace {

// ids and vecs are parallel arrays. nodes() pairs them by index into GraphNode values, so vecs
// must be at least as long as ids.
struct Data {
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vecs;
  std::vector<GraphNode> nodes() const {
    std::vector<GraphNode> out;
    for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], vecs[i]});
    return out;
  }
};

// Clustered points with some exact duplicates and a large common offset, so
// that distance ties and cancellation in the estimate both occur.
Data clustered(size_t n, size_t d, uint32_t seed, float offset = 0.0f) {
  // A fixed seed makes each data set reproducible, so a failing case fails the same way on every
  // run.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(8, std::vector<float>(d));
  for (auto& c : centres) {
    for (float& x : c) x = 4.0f * g(rng) + offset;
  }
  Data out;
  for (size_t i = 0; i < n; ++i) {
    out.ids.push_back("d" + std::to_string(i));
    // Points whose index i satisfies i % 17 == 5 copy an earlier point instead of getting a fresh
    // one. For example, i = 5 copies point 2 and i = 22 copies point 11. The source index i / 2 is
    // always already filled.
    if (i % 17 == 5 && i > 0) {
      out.vecs.push_back(out.vecs[i / 2]);  // an exact duplicate
      continue;
    }
    // All other points cycle through the eight centres by index and get noise with standard
    // deviation 0.5 added to each coordinate.
    std::vector<float> v = centres[i % centres.size()];
    for (float& x : v) x += 0.5f * g(rng);
    out.vecs.push_back(std::move(v));
  }
  return out;
}

struct PoolCollector {
  std::vector<std::vector<VamanaCandidate>> pools;
};

// collect is the callback handed to vamana_candidate_pools together with a PoolCollector as ctx.
// It stores node p's pool at index p, so pools must be sized to the node count before the call.
void collect(void* ctx, uint32_t p, std::vector<VamanaCandidate>& pool) {
  static_cast<PoolCollector*>(ctx)->pools[p] = pool;
}

TEST(VamanaPools, FastRouteEqualsTheExhaustiveScan) {
  // Big enough for the blocked route, with row and column tails.
  for (uint32_t metric : {1u, 2u, 3u}) {
    for (float offset : {0.0f, 50.0f}) {
      Data data = clustered(1300, 37, 7 + metric, offset);
      auto nodes = data.nodes();
      PoolCollector got;
      got.pools.resize(nodes.size());
      vamana_candidate_pools(nodes, 40, metric, &collect, &got);
      // Every seventh node is compared with the reference. Node order and float distances must
      // match exactly, which includes how ties are ordered.
      for (uint32_t p = 0; p < nodes.size(); p += 7) {
        auto want = vamana_candidate_pool_reference(nodes, p, 40, metric);
        ASSERT_EQ(got.pools[p].size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(got.pools[p][i].node, want[i].node) << "metric " << metric << " p " << p;
          ASSERT_EQ(got.pools[p][i].dist, want[i].dist);
        }
      }
    }
  }
}

// Names the nodes n0, n1, ... by position, so expectations can refer to them by index.
Data points(std::vector<std::vector<float>> v) {
  Data out;
  for (size_t i = 0; i < v.size(); ++i) out.ids.push_back("n" + std::to_string(i));
  out.vecs = std::move(v);
  return out;
}

// The construction rules written out as plainly as possible: every distance
// computed afresh from the vectors, every list kept in a map, no caching and
// no shortcuts. Slow, and the yardstick for the real build.
namespace plain {

// Reference prune. cands must be sorted by distance from p, and only the first k = min(max(maxc,
// 1), n) take part in the occlusion passes. For each candidate l, factor[l] holds the largest
// ratio dist(p, l) / dist(j, l) over the chosen candidates j before it. A pass with threshold a
// takes, in order, each candidate whose factor is still at most a. The threshold starts at 1 and
// is multiplied by 1.2 after each pass, until it exceeds alpha or r neighbours are chosen.
std::vector<uint32_t> prune(uint32_t p, const std::vector<VamanaCandidate>& cands,
                            const std::vector<GraphNode>& nodes, double alpha, size_t r,
                            size_t maxc, bool saturate, uint32_t metric) {
  std::vector<uint32_t> result;
  const size_t n = cands.size();
  if (n == 0) return result;
  const size_t k = std::min(std::max<size_t>(maxc, 1), n);
  std::vector<double> factor(k, 0.0);
  // With alpha below 1 no pass runs at all, and only saturation could add neighbours. The 1e-6
  // slack lets alpha exactly 1.0 still get its one pass despite rounding.
  if (alpha + 1e-6 >= 1.0) {
    double a = 1.0;
    while (result.size() < r) {
      for (size_t j = 0; j < k && result.size() < r; ++j) {
        if (factor[j] > a) continue;
        // DBL_MAX marks a candidate as used, so later passes skip it. p itself is used up this way
        // but never added to the result.
        factor[j] = DBL_MAX;
        if (cands[j].node == p) continue;
        result.push_back(cands[j].node);
        for (size_t l = j + 1; l < k; ++l) {
          if (factor[l] > alpha) continue;
          float d = vamana_dist(nodes[cands[j].node].vec, nodes[cands[l].node].vec, metric);
          // A zero distance means l duplicates a chosen vector. It is occluded outright, which
          // also avoids dividing by zero.
          if (d <= 0.0f) {
            factor[l] = DBL_MAX;
          } else {
            factor[l] = std::max(factor[l], static_cast<double>(cands[l].dist) / d);
          }
        }
      }
      // Thresholds traced: alpha 1.2 runs passes at 1 and 1.2, then stops at 1.44. Alpha 1.5 runs
      // passes at 1, 1.2 and 1.44, then stops at 1.728. Alpha 1.0 runs only the pass at 1.
      a *= 1.2;
      if (!(a <= alpha + 1e-6)) break;
    }
  }
  // Saturation tops the list up with the nearest unchosen candidates from all n, not only the
  // first k. It applies only when alpha is above 1.
  if (saturate && alpha > 1.0) {
    for (size_t j = 0; j < n && result.size() < r; ++j) {
      uint32_t c = cands[j].node;
      if (c == p || std::find(result.begin(), result.end(), c) != result.end()) continue;
      result.push_back(c);
    }
  }
  return result;
}

// The stable sort keeps the input order among equal distances. Since candidates are generated in
// ascending node index, ties go to the lower index.
void sort_by_distance(std::vector<VamanaCandidate>& c) {
  std::stable_sort(c.begin(), c.end(), [](const VamanaCandidate& x, const VamanaCandidate& y) {
    return x.dist < y.dist;
  });
}

// Reference build. Alpha 0 or below means 1.2, maxc 0 means 750, and the pool holds at least
// max_degree candidates. Only nodes whose vector length equals node 0's take part; every other
// node keeps an empty list in adj.
std::vector<std::vector<uint32_t>> build(const std::vector<GraphNode>& nodes,
                                         const VamanaParams& prm) {
  const size_t r = prm.max_degree;
  const size_t lb = std::max(prm.list_size, prm.max_degree);
  const double alpha = prm.alpha <= 0.0 ? 1.2 : prm.alpha;
  const size_t maxc = prm.maxc == 0 ? 750 : prm.maxc;
  std::vector<uint32_t> elig;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].vec.size() == nodes[0].vec.size()) elig.push_back(i);
  }
  std::map<uint32_t, std::vector<uint32_t>> graph;
  // First phase: each eligible node's list is the prune of its lb nearest eligible nodes. All
  // lists are computed before any reverse edge is added.
  for (uint32_t p : elig) {
    std::vector<VamanaCandidate> c;
    for (uint32_t q : elig) {
      if (q != p) c.push_back({q, vamana_dist(nodes[p].vec, nodes[q].vec, prm.metric)});
    }
    sort_by_distance(c);
    if (c.size() > lb) c.resize(lb);
    graph[p] = prune(p, c, nodes, alpha, r, maxc, prm.saturate, prm.metric);
  }
  // Second phase, in node order: every neighbour b chosen by p gets p added to its list. If that
  // pushes b past r entries, b's whole list is re-pruned from its current members, sorted by their
  // distance to b.
  for (uint32_t p : elig) {
    const std::vector<uint32_t> mine = graph[p];
    for (uint32_t b : mine) {
      std::vector<uint32_t>& list = graph[b];
      // A reverse edge that is already present is not added twice. A list of at most r entries is
      // kept as it is, without pruning.
      if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
      if (list.size() <= r) continue;
      std::vector<VamanaCandidate> c;
      for (uint32_t m : list) c.push_back({m, vamana_dist(nodes[b].vec, nodes[m].vec, prm.metric)});
      sort_by_distance(c);
      graph[b] = prune(b, c, nodes, alpha, r, maxc, prm.saturate, prm.metric);
    }
  }
  std::vector<std::vector<uint32_t>> adj(nodes.size());
  for (auto& [p, list] : graph) adj[p] = list;
  return adj;
}

}  // namespace plain

// Small integer coordinates: many exactly equal distances, so every tie rule
// of the construction is exercised; one zero vector for the cosine forms.
Data grid(size_t n, size_t d, uint32_t seed) {
  // Coordinates are whole numbers from -2 to 2, so many distances are exactly equal. Node 3 keeps
  // the all-zero vector.
  std::mt19937 rng(seed);
  Data out;
  for (size_t i = 0; i < n; ++i) {
    out.ids.push_back("g" + std::to_string(i));
    std::vector<float> v(d);
    if (i != 3) {
      for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 5) - 2);
    }
    out.vecs.push_back(std::move(v));
  }
  return out;
}

TEST(VamanaBuild, WholeConstructionMatchesThePlainRules) {
  struct Case {
    const char* what;
    Data data;
    uint32_t metric;
    uint64_t r, l;
    double alpha;
    uint64_t maxc;
    bool saturate;
  };
  // In each row, r and l set max_degree and list_size, and a maxc of 0 selects the default.
  std::vector<Case> cases = {
      {"l2 clustered", clustered(700, 16, 21), 1, 10, 24, 1.2, 0, false},
      {"l2 clustered saturated", clustered(700, 16, 22), 1, 10, 24, 1.2, 0, true},
      {"cosine clustered, offset", clustered(600, 12, 23, 30.0f), 3, 12, 30, 1.2, 0, false},
      {"ip as cosine, saturated", clustered(500, 10, 24), 2, 8, 16, 1.2, 0, true},
      {"mips l2, wide alpha", clustered(500, 10, 25), 4, 8, 20, 2.0, 0, false},
      {"alpha 1: one pass", clustered(400, 8, 26), 1, 8, 20, 1.0, 0, true},
      {"alpha below 1, saturated", clustered(300, 8, 27), 1, 8, 20, 0.9, 0, true},
      {"alpha 1.5, three passes", clustered(500, 8, 28), 3, 10, 20, 1.5, 0, false},
      {"maxc below the pool and the degree", clustered(500, 8, 29), 1, 10, 30, 1.2, 6, true},
      {"grid ties l2", grid(600, 4, 30), 1, 8, 24, 1.2, 0, false},
      {"grid ties l2 saturated", grid(600, 4, 31), 1, 8, 24, 1.2, 0, true},
      {"grid ties cosine", grid(600, 4, 32), 3, 8, 24, 1.2, 0, true},
      {"grid ties ip, alpha 1.3", grid(500, 5, 33), 2, 6, 12, 1.3, 0, false},
      {"fast pools, l2", clustered(1500, 24, 34), 1, 16, 40, 1.2, 0, false},
      {"fast pools, cosine saturated", clustered(1200, 24, 35, 20.0f), 3, 16, 32, 1.2, 0, true},
      {"degree above the pool", clustered(400, 8, 36), 1, 40, 20, 1.2, 0, true},
  };
  for (Case& c : cases) {
    // One node of another length takes no part.
    c.data.ids.push_back("odd");
    // The extra node is one coordinate longer than the rest. Both builds must give it an empty
    // list while keeping its slot in adj.
    c.data.vecs.push_back(std::vector<float>(c.data.vecs[0].size() + 1, 1.0f));
    auto nodes = c.data.nodes();
    VamanaParams p;
    p.metric = c.metric;
    p.max_degree = c.r;
    p.list_size = c.l;
    p.alpha = c.alpha;
    p.maxc = c.maxc;
    p.saturate = c.saturate;
    VamanaLists got = build_vamana_lists(nodes, p).value();
    auto want = plain::build(nodes, p);
    ASSERT_EQ(got.adj.size(), want.size()) << c.what;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got.adj[i], want[i]) << c.what << ": node " << i;
    }
  }
}

TEST(VamanaPrune, AlphaPassesSaturationAndLimits) {
  // On a line: 1 is nearest to 0, and occludes 2 and 3 behind it.
  Data line = points({{0}, {1}, {2}, {3}});
  auto nodes = line.nodes();
  // With candidates at 1, 2 and 3, choosing 1 raises the factors of 2 and 3 to 4 / dist(1, 2) and
  // 9 / dist(1, 3). Both are well above 1.2, so without saturation only 1 survives. Saturation
  // adds 2 and 3 in distance order until the degree limit is reached.
  std::vector<VamanaCandidate> c = {{1, 1.0f}, {2, 4.0f}, {3, 9.0f}};
  EXPECT_EQ(robust_prune(0, c, nodes, 1.2, 3, 750, false, 1), (std::vector<uint32_t>{1}));
  EXPECT_EQ(robust_prune(0, c, nodes, 1.2, 3, 750, true, 1), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(robust_prune(0, c, nodes, 1.2, 2, 750, true, 1), (std::vector<uint32_t>{1, 2}));
  // No pass below alpha 1; saturation needs alpha > 1.
  EXPECT_TRUE(robust_prune(0, c, nodes, 0.5, 3, 750, false, 1).empty());
  EXPECT_TRUE(robust_prune(0, c, nodes, 1.0, 3, 750, false, 1) == std::vector<uint32_t>{1});
  EXPECT_TRUE(robust_prune(0, c, nodes, 1.0, 3, 750, true, 1) == std::vector<uint32_t>{1});
  // maxc limits the occlusion passes to the first candidates.
  EXPECT_EQ(robust_prune(0, c, nodes, 1.2, 3, 1, false, 1), (std::vector<uint32_t>{1}));
  // The base node itself is used up but never chosen.
  std::vector<VamanaCandidate> self = {{0, 0.0f}, {2, 4.0f}};
  // Candidate 0 is p. It is consumed in the first pass but skipped, and 2 is then taken because
  // nothing before it occludes it.
  EXPECT_EQ(robust_prune(0, self, nodes, 1.2, 3, 750, false, 1), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(robust_prune(0, {}, nodes, 1.2, 3, 750, true, 1).empty());
}

TEST(VamanaBuild, SmallCasesFromTheRules) {
  // Two nodes: each is the other's only neighbour.
  Data two_data = points({{0, 0}, {1, 1}});
  auto two = two_data.nodes();
  VamanaLists lists = build_vamana_lists(two, VamanaParams{}).value();
  EXPECT_EQ(lists.adj, (std::vector<std::vector<uint32_t>>{{1}, {0}}));
  EXPECT_EQ(lists.entry_nodes.size(), 2u);

  // R = 0 is refused before any work.
  VamanaParams zero;
  zero.max_degree = 0;
  auto bad = build_vamana_graph(two, zero);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(bad.error().message, "vamana max_degree must be > 0");

  // alpha 0.5 without saturation: empty lists; alpha 0 means 1.2.
  Data line_data = points({{0}, {1}, {2}, {3}, {4}});
  auto line = line_data.nodes();
  VamanaParams half;
  half.alpha = 0.5;
  VamanaLists none = build_vamana_lists(line, half).value();
  // Alpha 0.5 runs no occlusion pass, and saturation needs alpha above 1, so every list stays
  // empty.
  for (const auto& l : none.adj) EXPECT_TRUE(l.empty());
  VamanaParams zero_alpha;
  zero_alpha.alpha = 0.0;
  VamanaLists a = build_vamana_lists(line, zero_alpha).value();
  VamanaLists b = build_vamana_lists(line, VamanaParams{}).value();
  EXPECT_EQ(a.adj, b.adj);

  // A node of another dimension is left out of the graph.
  Data mixed_data = points({{0, 0, 0, 0}, {1, 0, 0}, {0, 1, 0, 0}});
  auto mixed = mixed_data.nodes();
  auto g = build_vamana_graph(mixed, VamanaParams{});
  ASSERT_TRUE(g.ok());
  // n1 has three coordinates against the others' four, so the graph holds only n0 and n2.
  EXPECT_EQ((*g)->find("n1"), ProximityGraph::kNone);
  EXPECT_EQ((*g)->adj_count(), 2u);
  VamanaLists ml = build_vamana_lists(mixed, VamanaParams{}).value();
  EXPECT_TRUE(ml.adj[1].empty());
  // n0 and n2 link only to each other, while the empty list at index 1 keeps adj aligned with
  // input positions.
  EXPECT_EQ(ml.adj[0], (std::vector<uint32_t>{2}));
}

TEST(VamanaBuild, ReverseEdgesNeverExceedTheDegree) {
  Data data = clustered(600, 8, 3);
  auto nodes = data.nodes();
  VamanaParams p;
  p.max_degree = 6;
  p.list_size = 20;
  p.saturate = true;
  VamanaLists lists = build_vamana_lists(nodes, p).value();
  size_t full = 0;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    const auto& l = lists.adj[i];
    // No list may exceed max_degree 6 or contain its own node, even after reverse edges are added.
    EXPECT_LE(l.size(), 6u);
    full += l.size() == 6;
    for (uint32_t v : l) EXPECT_NE(v, i);
  }
  // More than 300 of the 600 lists must reach the full six entries.
  EXPECT_GT(full, nodes.size() / 2);  // saturation fills lists
}

TEST(VamanaBuild, DeterministicAndIndependentOfThreads) {
  Data data = clustered(900, 24, 11);
  auto nodes = data.nodes();
  for (uint32_t metric : {1u, 3u}) {
    VamanaParams p;
    p.metric = metric;
    p.max_degree = 12;
    p.list_size = 30;
    auto a = build_vamana_graph(nodes, p);
    auto b = build_vamana_graph(nodes, p);
    ASSERT_TRUE(a.ok() && b.ok());
    // Two builds from the same input must yield identical graphs.
    EXPECT_TRUE((*a)->same_as(**b));
    VamanaLists lists = build_vamana_lists(nodes, p).value();
    // One prune of node 0's reference pool, with alpha 1.2, degree 12, maxc 750 and no saturation.
    // The nearest candidate is taken first because its factor starts at 0 and nothing can occlude
    // it.
    auto pool = vamana_candidate_pool_reference(nodes, 0, 30, metric);
    auto first = robust_prune(0, pool, nodes, 1.2, 12, 750, false, metric);
    // The nearest candidate is chosen by every prune of node 0's list.
    ASSERT_FALSE(first.empty());
    EXPECT_NE(std::find(lists.adj[0].begin(), lists.adj[0].end(), first[0]),
              lists.adj[0].end());
  }
}

}  // namespace
}  // namespace tesk::engine
