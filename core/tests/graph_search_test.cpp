// Graph search against a literal reference that works on the JSON graph with
// string-keyed maps and sets, on random graphs of every shape (irregular
// members, ids without documents, repeated ids, ties), plus recall on a
// built graph.
#include "tesk/engine/query/graph_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <queue>
#include <random>
#include <set>

#include "tesk/engine/index/hnsw.h"
#include "tesk/engine/query/scoring.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

struct World {
  std::vector<std::string> ids;
  std::vector<std::optional<std::vector<float>>> vecs;  // nullopt: no dense vector
};

bool better(float a, float b) {
  return a > b || (std::isnan(b) && !std::isnan(a));
}

// ------------------------------------------------------------ reference

struct RefResult {
  bool applies = false;
  std::vector<std::pair<float, size_t>> cands;
};

RefResult reference(const Json& graph, const World& w, std::span<const float> q, uint64_t ef,
                    uint32_t metric, uint64_t limit,
                    const std::optional<std::set<std::string>>& allowed) {
  RefResult out;
  std::map<std::string, std::vector<float>> dense;
  std::map<std::string, size_t> docs;
  std::optional<std::string> first_dense;
  for (size_t i = 0; i < w.ids.size(); ++i) {
    docs[w.ids[i]] = i;
    if (w.vecs[i]) {
      dense[w.ids[i]] = *w.vecs[i];
      if (!first_dense) first_dense = w.ids[i];
    }
  }
  if (!graph.is_object() || !graph.contains("adj") || !graph["adj"].is_object()) return out;
  std::vector<std::string> seeds;
  if (graph.contains("entry_ids") && graph["entry_ids"].is_array()) {
    for (const Json& e : graph["entry_ids"]) {
      if (e.is_string() && dense.count(e.get<std::string>())) seeds.push_back(e);
    }
  }
  if (seeds.empty()) {
    if (graph.contains("entry_id") && graph["entry_id"].is_string() &&
        dense.count(graph["entry_id"].get<std::string>())) {
      seeds.push_back(graph["entry_id"]);
    } else if (first_dense) {
      seeds.push_back(*first_dense);
    }
  }
  if (seeds.empty()) return out;
  out.applies = true;

  uint64_t e1 = std::max<uint64_t>(ef, 1);
  uint64_t E = std::max<uint64_t>(4 * e1, seeds.size());
  uint64_t V = std::max<uint64_t>(8 * e1, 4 * seeds.size());
  std::vector<std::string> visited;
  std::set<std::string> seen;
  using HN = std::pair<float, std::string>;
  auto cmp = [](const HN& a, const HN& b) {
    if (better(b.first, a.first)) return true;
    if (better(a.first, b.first)) return false;
    return a.second < b.second;
  };
  std::priority_queue<HN, std::vector<HN>, decltype(cmp)> heap(cmp);
  auto sc = [&](const std::string& id) { return score(q, dense[id], metric); };
  for (const auto& s : seeds) {
    bool fresh = seen.insert(s).second;
    if (fresh) visited.push_back(s);
    if (fresh && dense.count(s)) heap.emplace(sc(s), s);
  }
  const Json& adj = graph["adj"];
  if (!heap.empty() && visited.size() < V) {
    uint64_t expansions = 0;
    while (!heap.empty() && expansions < E && visited.size() < V) {
      std::string c = heap.top().second;
      heap.pop();
      ++expansions;
      auto it = adj.find(c);
      if (it == adj.end() || !it->is_array()) continue;
      for (const Json& e : *it) {
        if (!e.is_string()) continue;
        std::string v = e;
        if (seen.count(v)) continue;
        bool ok = !allowed || allowed->count(v);
        if (dense.count(v)) {
          float s = sc(v);
          seen.insert(v);
          visited.push_back(v);
          if (ok) heap.emplace(s, v);
          if (visited.size() >= V) break;
        }
      }
    }
  }
  for (const auto& id : visited) {
    if (allowed && !allowed->count(id)) continue;
    if (dense.count(id) && docs.count(id)) out.cands.push_back({sc(id), docs[id]});
  }
  std::stable_sort(out.cands.begin(), out.cands.end(),
                   [](const auto& a, const auto& b) { return better(a.first, b.first); });
  out.cands.resize(std::min<size_t>(out.cands.size(), std::max<uint64_t>(limit, 1)));
  return out;
}

// ------------------------------------------------------------ fast side

struct Vectors : VectorSource {
  const World* w;
  std::span<const float> vector(uint32_t slot, std::vector<float>&) const override {
    return *w->vecs[slot];
  }
};

struct Allowed : AllowedIds {
  const World* w;
  const std::set<std::string>* set;
  bool allows(uint32_t slot) const override { return set->count(w->ids[slot]) != 0; }
};

// The slot arrays a collection keeps for a graph.
struct Resolution {
  std::vector<uint32_t> vslot, dslot;
  GraphNodeResolver r;
  Vectors vectors;
};

void resolve(const ProximityGraph& g, const World& w, Resolution& out) {
  out.vslot.assign(g.size(), kNoSlot);
  out.dslot.assign(g.size(), kNoSlot);
  auto last = [&](const std::string& id, bool need_vec) {
    uint32_t s = kNoSlot;
    for (uint32_t i = 0; i < w.ids.size(); ++i) {
      if (w.ids[i] == id && (!need_vec || w.vecs[i])) s = i;
    }
    return s;
  };
  for (uint32_t n = 0; n < g.size(); ++n) {
    out.vslot[n] = last(g.id(n), true);
    out.dslot[n] = last(g.id(n), false);
  }
  out.vectors.w = &w;
  out.r = GraphNodeResolver{out.vslot, out.dslot, &out.vectors};
  for (uint32_t i = 0; i < w.ids.size(); ++i) {
    if (!w.vecs[i]) continue;
    out.r.has_fallback = true;
    out.r.fallback_node = g.find(w.ids[i]);
    out.r.fallback_vector_slot = last(w.ids[i], true);
    out.r.fallback_doc_slot = last(w.ids[i], false);
    break;
  }
}

std::optional<std::vector<GraphCandidate>> fast(
    const Json& graph, const World& w, std::span<const float> q, uint64_t ef, uint32_t metric,
    uint64_t limit, const std::optional<std::set<std::string>>& allowed) {
  GraphPtr g = graph_from_json(graph);
  Resolution res;
  if (g) resolve(*g, w, res);
  Json param = {{"type", "hnsw"}, {"ef", ef}};
  MergedParam merged = merge_query_param(&param, nullptr);
  Allowed a;
  a.w = &w;
  a.set = allowed ? &*allowed : nullptr;
  return hnsw_candidate_docs(merged, g.get(), q, true, true, metric, limit, res.r,
                             allowed ? &a : nullptr);
}

std::string pool_id(std::mt19937& rng) {
  return std::string(1, char('a' + rng() % 18)) + (rng() % 3 ? "" : "x");
}

Json random_graph(std::mt19937& rng) {
  Json adj = Json::object();
  size_t keys = rng() % 40;
  for (size_t k = 0; k < keys; ++k) {
    int shape = int(rng() % 20);
    if (shape == 0) {
      adj[pool_id(rng)] = 7;  // not an array
      continue;
    }
    Json list = Json::array();
    size_t len = rng() % 8;
    for (size_t i = 0; i < len; ++i) {
      if (rng() % 25 == 0) {
        list.push_back(nullptr);  // not a string
      } else {
        list.push_back(pool_id(rng));
      }
    }
    adj[pool_id(rng)] = list;
  }
  Json g = {{"adj", adj}};
  int seeds_shape = int(rng() % 6);
  if (seeds_shape > 0) {
    Json seeds = Json::array();
    for (size_t i = rng() % 5; i > 0; --i) seeds.push_back(pool_id(rng));
    if (seeds_shape == 1) seeds.push_back(3);
    g["entry_ids"] = seeds;
  } else if (rng() % 2) {
    g["entry_ids"] = "oops";
  }
  int entry_shape = int(rng() % 5);
  if (entry_shape > 0) g["entry_id"] = entry_shape == 1 ? Json(1) : Json(pool_id(rng));
  if (rng() % 10 == 0) g["extra"] = true;
  return g;
}

World random_world(std::mt19937& rng) {
  World w;
  size_t n = rng() % 40;
  for (size_t i = 0; i < n; ++i) {
    w.ids.push_back(pool_id(rng));
    if (rng() % 5 == 0) {
      w.vecs.push_back(std::nullopt);
    } else {
      std::vector<float> v(3);
      for (float& x : v) x = float(int(rng() % 5) - 2);  // small integers: many ties
      w.vecs.push_back(v);
    }
  }
  return w;
}

}  // namespace

TEST(GraphSearch, MatchesLiteralSearchOnRandomGraphs) {
  std::mt19937 rng(7);
  int applied = 0;
  for (int round = 0; round < 3000; ++round) {
    Json graph = random_graph(rng);
    World w = random_world(rng);
    std::vector<float> q = {float(int(rng() % 5) - 2), float(int(rng() % 5) - 2), 1.0f};
    uint64_t ef = rng() % 6;
    uint32_t metric = 1 + rng() % 3;
    uint64_t limit = rng() % 12;
    std::optional<std::set<std::string>> allowed;
    if (rng() % 3 == 0) {
      allowed.emplace();
      for (size_t i = rng() % 10; i > 0; --i) allowed->insert(pool_id(rng));
    }
    RefResult want = reference(graph, w, q, ef, metric, limit, allowed);
    auto got = fast(graph, w, q, ef, metric, limit, allowed);
    ASSERT_EQ(got.has_value(), want.applies) << graph.dump();
    if (!got) continue;
    ++applied;
    ASSERT_EQ(got->size(), want.cands.size()) << graph.dump();
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].doc_slot, want.cands[i].second) << round << " " << i;
      EXPECT_EQ((*got)[i].score, want.cands[i].first);
    }
  }
  EXPECT_GT(applied, 1000);
}

TEST(GraphSearch, DeclinesAndBudgets) {
  World w;
  w.ids = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) w.vecs.push_back(std::vector<float>{float(i), 1.0f});
  Json graph = {{"adj", {{"a", {"b"}}, {"b", {"c"}}, {"c", {"d"}}, {"d", {"e"}}}},
                {"entry_id", "a"},
                {"entry_ids", {"a", "b", "c", "d"}}};
  GraphPtr g = graph_from_json(graph);
  ASSERT_TRUE(g);
  Resolution res;
  resolve(*g, w, res);
  std::vector<float> q = {1.0f, 0.0f};
  auto run = [&](const Json& param, bool dense, uint64_t limit) {
    MergedParam m = merge_query_param(&param, nullptr);
    return hnsw_candidate_docs(m, g.get(), q, dense, true, 2, limit, res.r, nullptr);
  };
  // The type decides; a sparse query declines.
  EXPECT_FALSE(run({{"type", "ivf"}}, true, 5));
  EXPECT_FALSE(run({{"type", 2}}, true, 5));
  EXPECT_FALSE(run({{"type", "hnsw"}}, false, 5));
  for (Json t : {Json("vamana"), Json("diskann"), Json("hnsw_rabitq"), Json(14), Json(5)}) {
    EXPECT_TRUE(run({{"type", t}}, true, 5)) << t;
  }
  // ef 2 with 4 seeds: E = 8, V = 16. Limit 0 still yields one candidate.
  auto one = run({{"type", "hnsw"}, {"ef", 2}}, true, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].doc_slot, 4u);  // IP: the largest first coordinate

  // A seed with no adj entry: just the seeds come back.
  Json lone = {{"adj", Json::object()}, {"entry_id", "c"}, {"entry_ids", {"c"}}};
  GraphPtr lg = graph_from_json(lone);
  Resolution lr;
  resolve(*lg, w, lr);
  Json p = {{"type", "hnsw"}};
  MergedParam m = merge_query_param(&p, nullptr);
  auto only = hnsw_candidate_docs(m, lg.get(), q, true, true, 2, 10, lr.r, nullptr);
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].doc_slot, 2u);

  // Beam width: the first present key decides, a wrong type falls to limit.
  Json a = {{"ef", "x"}, {"ef_construction", 9}};
  Json b = {{"search_list_size", 11}, {"list_size", 3}};
  EXPECT_EQ(graph_beam_width(merge_query_param(&a, nullptr), 5), 5u);
  EXPECT_EQ(graph_beam_width(merge_query_param(&b, nullptr), 5), 11u);
}

TEST(GraphSearch, RecallOnBuiltGraph) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const size_t n = 3000, dim = 24;
  std::vector<std::vector<float>> centers(20, std::vector<float>(dim));
  for (auto& c : centers) {
    for (float& x : c) x = 3.0f * g(rng);
  }
  World w;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    const auto& c = centers[rng() % centers.size()];
    for (size_t k = 0; k < dim; ++k) v[k] = c[k] + g(rng);
    w.ids.push_back("doc" + std::to_string(i));
    w.vecs.push_back(v);
  }
  for (uint32_t metric : {1u, 3u}) {
    std::vector<GraphNode> nodes;
    for (size_t i = 0; i < n; ++i) nodes.push_back({w.ids[i], *w.vecs[i]});
    auto built = build_hnsw_graph(nodes, 16, metric);
    ASSERT_TRUE(built.ok());
    const ProximityGraph& graph = **built;
    Resolution res;
    resolve(graph, w, res);
    Json param = {{"type", "hnsw"}, {"ef", 64}};
    MergedParam merged = merge_query_param(&param, nullptr);
    size_t hits = 0, total = 0;
    for (int t = 0; t < 60; ++t) {
      std::vector<float> q(dim);
      const auto& c = centers[rng() % centers.size()];
      for (size_t k = 0; k < dim; ++k) q[k] = c[k] + g(rng);
      auto got = hnsw_candidate_docs(merged, &graph, q, true, true, metric, 64, res.r, nullptr);
      ASSERT_TRUE(got);
      std::vector<std::pair<float, uint32_t>> all;
      for (uint32_t i = 0; i < n; ++i) all.push_back({score(q, *w.vecs[i], metric), i});
      std::stable_sort(all.begin(), all.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      std::set<uint32_t> truth;
      for (int i = 0; i < 10; ++i) truth.insert(all[i].second);
      for (size_t i = 0; i < 10 && i < got->size(); ++i) hits += truth.count((*got)[i].doc_slot);
      total += 10;
    }
    EXPECT_GE(double(hits) / double(total), 0.9) << "metric " << metric;
  }
}
