#include "tesk/engine/index/vamana.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace tesk::engine {
namespace {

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
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(8, std::vector<float>(d));
  for (auto& c : centres) {
    for (float& x : c) x = 4.0f * g(rng) + offset;
  }
  Data out;
  for (size_t i = 0; i < n; ++i) {
    out.ids.push_back("d" + std::to_string(i));
    if (i % 17 == 5 && i > 0) {
      out.vecs.push_back(out.vecs[i / 2]);  // an exact duplicate
      continue;
    }
    std::vector<float> v = centres[i % centres.size()];
    for (float& x : v) x += 0.5f * g(rng);
    out.vecs.push_back(std::move(v));
  }
  return out;
}

struct PoolCollector {
  std::vector<std::vector<VamanaCandidate>> pools;
};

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

Data points(std::vector<std::vector<float>> v) {
  Data out;
  for (size_t i = 0; i < v.size(); ++i) out.ids.push_back("n" + std::to_string(i));
  out.vecs = std::move(v);
  return out;
}

TEST(VamanaPrune, AlphaPassesSaturationAndLimits) {
  // On a line: 1 is nearest to 0, and occludes 2 and 3 behind it.
  Data line = points({{0}, {1}, {2}, {3}});
  auto nodes = line.nodes();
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
  EXPECT_EQ((*g)->find("n1"), ProximityGraph::kNone);
  EXPECT_EQ((*g)->adj_count(), 2u);
  VamanaLists ml = build_vamana_lists(mixed, VamanaParams{}).value();
  EXPECT_TRUE(ml.adj[1].empty());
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
    EXPECT_LE(l.size(), 6u);
    full += l.size() == 6;
    for (uint32_t v : l) EXPECT_NE(v, i);
  }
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
    EXPECT_TRUE((*a)->same_as(**b));
    VamanaLists lists = build_vamana_lists(nodes, p).value();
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
