// The HNSW build against a literal reference written with maps, sets and full
// sorts, on data made to hit the hard cases: exact and near duplicates,
// repeated ids, ragged vector lengths, every metric, m = 1.
#include "tesk/engine/index/hnsw.h"
#include "tesk/engine/index/vamana.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <queue>
#include <random>
#include <set>

#include "tesk/engine/query/scoring.h"
#include "tesk/engine/simd/simd.h"

using namespace tesk;
using namespace tesk::engine;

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

// ------------------------------------------------------------ reference

bool ref_better(float a, float b) {
  return a > b || (std::isnan(b) && !std::isnan(a));
}

float ref_vamana(const std::vector<float>& a, const std::vector<float>& b, uint32_t metric) {
  size_t n = std::min(a.size(), b.size());
  if (metric == 1 || metric == 4) return l2sq(a.data(), b.data(), n);
  float aa = dot(a.data(), a.data(), a.size());
  float bb = dot(b.data(), b.data(), b.size());
  if (aa == 0.0f || bb == 0.0f) return 1.0f;
  return 1.0f - dot(a.data(), b.data(), n) / (std::sqrt(aa) * std::sqrt(bb));
}

uint32_t ref_level(uint64_t i, uint64_t m) {
  double ml = 1.0 / std::max(std::log(double(m)), 1e-10);
  uint64_t s = (i + 1) * 0x9E3779B97F4A7C15ull;
  uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  z ^= z << 13;
  z ^= z >> 7;
  z ^= z << 17;
  double u = double(z >> 11) * std::pow(2.0, -53);
  double lv = std::floor(-std::log(std::max(u, 1e-10)) * ml);
  if (!(lv > 0)) return 0;
  return lv >= 64 ? 64 : uint32_t(lv);
}

using Layer = std::map<uint32_t, std::vector<uint32_t>>;

struct Ref {
  const Data& d;
  uint32_t metric;
  float sc(uint32_t q, uint32_t v) const { return score(d.vecs[q], d.vecs[v], metric); }

  float vd(uint32_t a, uint32_t b) const { return ref_vamana(d.vecs[a], d.vecs[b], metric); }

  // Best first from the entry; the ef best seen are kept, and the walk stops
  // when the best candidate left scores below the worst of them.
  std::vector<uint32_t> search(const Layer& layer, uint32_t entry, uint32_t q, size_t ef) const {
    ef = std::max<size_t>(ef, 1);
    struct E {
      float s;
      uint32_t node, pos;
    };
    auto rank = [](const E& a, const E& b) {
      if (ref_better(a.s, b.s)) return true;
      if (ref_better(b.s, a.s)) return false;
      return a.pos < b.pos;
    };
    std::set<uint32_t> visited{entry};
    std::vector<E> best{{sc(q, entry), entry, 0}};
    auto cmp = [](const E& a, const E& b) {
      if (ref_better(b.s, a.s)) return true;
      if (ref_better(a.s, b.s)) return false;
      return a.node > b.node;  // lower node number pops first
    };
    std::priority_queue<E, std::vector<E>, decltype(cmp)> heap(cmp);
    heap.push(best[0]);
    uint32_t pos = 1;
    while (!heap.empty()) {
      std::sort(best.begin(), best.end(), rank);
      if (best.size() >= ef && ref_better(best.back().s, heap.top().s)) break;
      uint32_t c = heap.top().node;
      heap.pop();
      auto it = layer.find(c);
      if (it == layer.end()) continue;
      for (uint32_t v : it->second) {
        if (v >= d.ids.size() || visited.count(v)) continue;
        visited.insert(v);
        E e{sc(q, v), v, pos++};
        std::sort(best.begin(), best.end(), rank);
        if (best.size() >= ef && !rank(e, best.back())) continue;
        best.push_back(e);
        std::sort(best.begin(), best.end(), rank);
        if (best.size() > ef) best.pop_back();
        heap.push(e);
      }
    }
    std::sort(best.begin(), best.end(), rank);
    std::vector<uint32_t> out;
    for (const E& e : best) out.push_back(e.node);
    return out;
  }

  // Diverse neighbours: nearest first, a candidate kept when it is closer to
  // the base than to every kept one and no near duplicate of one.
  std::vector<uint32_t> select(uint32_t base, const std::vector<uint32_t>& cands, size_t m) const {
    if (cands.size() <= m) return cands;
    std::vector<uint32_t> kept;
    for (size_t i = 0; i < cands.size() && i < 4 * m && kept.size() < m; ++i) {
      uint32_t c = cands[i];
      if (c == base) continue;
      float to_base = vd(base, c);
      bool reject = false;
      for (uint32_t k : kept) {
        const auto& a = d.vecs[k];
        const auto& b = d.vecs[c];
        if (l2sq(a.data(), b.data(), std::min(a.size(), b.size())) < 1e-4f) reject = true;
        float to_k = vd(c, k);
        if (!(to_base < to_k || (std::isnan(to_k) && !std::isnan(to_base)))) reject = true;
      }
      if (!reject) kept.push_back(c);
    }
    return kept;
  }

  std::vector<uint32_t> seeds() const {
    std::vector<uint32_t> el;
    for (uint32_t i = 0; i < d.vecs.size(); ++i) {
      if (d.vecs[i].size() == d.vecs[0].size()) el.push_back(i);
    }
    size_t c = el.size();
    size_t k = std::min(c, std::max<size_t>(8, size_t(std::ceil(std::sqrt(double(c))))));
    auto dist = [&](uint32_t a, uint32_t b) {
      return l2sq(d.vecs[a].data(), d.vecs[b].data(), d.vecs[a].size());
    };
    uint32_t medoid = el[0];
    double best = INFINITY;
    for (uint32_t i : el) {
      double sum = 0;
      for (uint32_t j : el) sum += double(dist(i, j));
      if (sum < best) {
        best = sum;
        medoid = i;
      }
    }
    std::vector<uint32_t> chosen;
    for (uint32_t i : el) {
      if (d.ids[i] == d.ids[medoid]) chosen.push_back(i);
    }
    while (chosen.size() < k) {
      int64_t pick = -1;
      float far = 0;
      for (uint32_t i : el) {
        if (std::find(chosen.begin(), chosen.end(), i) != chosen.end()) continue;
        float near = INFINITY;
        for (uint32_t s : chosen) near = std::min(near, dist(i, s));
        if (pick < 0 || near > far) {
          pick = i;
          far = near;
        }
      }
      if (pick < 0) break;
      chosen.push_back(uint32_t(pick));
    }
    return chosen;
  }

  Json build(uint64_t m, uint64_t ef_construction = 0) const {
    size_t n = d.ids.size();
    std::vector<uint32_t> lv(n);
    uint32_t top = 0;
    for (size_t i = 0; i < n; ++i) top = std::max(top, lv[i] = ref_level(i, m));
    std::vector<Layer> layers(n ? top + 1 : 0);
    size_t ef = std::max<uint64_t>({ef_construction, m, 16});
    uint32_t entry = 0;
    for (uint32_t q = 0; q < n; ++q) {
      uint32_t cur = entry;
      for (uint32_t c = top; c > lv[q]; --c) {
        float best = sc(q, cur);
        for (bool moved = true; moved;) {
          moved = false;
          auto it = layers[c].find(cur);
          if (it == layers[c].end()) break;
          uint32_t next = cur;
          for (uint32_t v : it->second) {
            float s = sc(q, v);
            if (ref_better(s, best)) {
              best = s;
              next = v;
            }
          }
          if (next != cur) {
            cur = next;
            moved = true;
          }
        }
      }
      for (int h = int(std::min(top, lv[q])); h >= 0; --h) {
        size_t mh = h == 0 ? 2 * m : m;
        auto w = search(layers[h], cur, q, ef);
        auto sel = select(q, w, mh);
        layers[h][q] = sel;
        for (uint32_t b : sel) {
          auto& l = layers[h][b];
          if (std::find(l.begin(), l.end(), q) != l.end()) continue;
          l.push_back(q);
          if (l.size() > mh) {
            std::vector<uint32_t> sorted = l;
            std::stable_sort(sorted.begin(), sorted.end(), [&](uint32_t x, uint32_t y) {
              float dx = ref_vamana(d.vecs[b], d.vecs[x], metric);
              float dy = ref_vamana(d.vecs[b], d.vecs[y], metric);
              return dx < dy || (std::isnan(dy) && !std::isnan(dx));
            });
            l = select(b, sorted, mh);
          }
        }
        if (!w.empty()) cur = w[0];
      }
      if (lv[entry] < lv[q]) entry = q;
    }
    Json adj = Json::object();
    for (uint32_t i = 0; i < n; ++i) {
      Json list = Json::array();
      for (uint32_t v : layers[0][i]) list.push_back(d.ids[v]);
      adj[d.ids[i]] = list;
    }
    Json seeds_json = Json::array();
    std::vector<uint32_t> s = n ? seeds() : std::vector<uint32_t>{};
    for (uint32_t v : s) seeds_json.push_back(d.ids[v]);
    Json g = Json::object();
    g["adj"] = adj;
    g["entry_id"] = s.empty() ? std::string() : d.ids[s[0]];
    g["entry_ids"] = seeds_json;
    return g;
  }
};

// ------------------------------------------------------------ data

// Clustered vectors with exact duplicates, near duplicates (closer than the
// 1e-4 rejection distance), repeated ids and integer coordinates that tie.
Data make_data(size_t n, size_t dim, uint32_t seed, bool ragged = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<std::vector<float>> centers(6, std::vector<float>(dim));
  for (auto& c : centers) {
    for (float& x : c) x = 4.0f * g(rng);
  }
  Data d;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    int r = pick(rng);
    if (i > 0 && r < 8) {
      v = d.vecs[rng() % i];  // exact duplicate
    } else if (i > 0 && r < 16) {
      v = d.vecs[rng() % i];
      v[rng() % dim] += 0.004f;  // near duplicate
    } else if (r < 22) {
      for (float& x : v) x = float(int(rng() % 3));  // lattice: ties everywhere
    } else {
      const auto& c = centers[rng() % centers.size()];
      for (size_t k = 0; k < dim; ++k) v[k] = c[k] + g(rng);
    }
    if (ragged && r >= 95) v.resize(dim - 1 - rng() % 3);
    d.vecs.push_back(v);
    // One id in ten repeats an earlier one.
    d.ids.push_back(i > 0 && pick(rng) < 10 ? d.ids[rng() % i]
                                            : "n" + std::to_string(i * 7919 % 1000));
  }
  return d;
}

Json built(const Data& d, uint64_t m, uint32_t metric, uint64_t ef_construction = 0) {
  auto nodes = d.nodes();
  auto g = build_hnsw_graph(nodes, m, metric, ef_construction);
  EXPECT_TRUE(g.ok());
  return (*g)->to_json();
}

}  // namespace

TEST(HnswBuild, MatchesReferenceConstructionForEveryMetric) {
  struct Case {
    size_t n, dim;
    uint64_t m;
    uint32_t metric;
    bool ragged;
    uint64_t ef_construction;
  } cases[] = {
      {300, 12, 4, 1, false, 0},  {300, 12, 4, 2, false, 0}, {300, 12, 4, 3, false, 40},
      {300, 12, 4, 4, false, 0},  {250, 9, 2, 1, true, 0},   {250, 9, 3, 3, true, 24},
      {200, 20, 8, 0, false, 0},  {120, 6, 1, 1, false, 0},  {120, 6, 1, 3, false, 0},
      {400, 16, 16, 1, false, 0}, {60, 5, 5, 2, false, 0},   {300, 10, 6, 1, false, 50},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    Data d = make_data(c.n, c.dim, seed++, c.ragged);
    Json want = Ref{d, c.metric}.build(c.m, c.ef_construction);
    Json got = built(d, c.m, c.metric, c.ef_construction);
    EXPECT_EQ(json_dump(got), json_dump(want))
        << "n=" << c.n << " m=" << c.m << " metric=" << c.metric;
  }
}

TEST(HnswBuild, SameInputSameBytes) {
  Data d = make_data(1500, 24, 99);
  auto nodes = d.nodes();
  for (uint64_t efc : {0u, 120u}) {
    auto a = build_hnsw_graph(nodes, 6, 3, efc);
    auto b = build_hnsw_graph(nodes, 6, 3, efc);
    ASSERT_TRUE(a.ok() && b.ok());
    std::string ta, tb;
    write_graph_json(ta, **a, true, 0);
    write_graph_json(tb, **b, true, 0);
    EXPECT_EQ(ta, tb) << efc;
  }
}

TEST(HnswBuild, DuplicatesAndASinglePoint) {
  // One point: its list holds itself, it is the only seed.
  Data one;
  one.ids = {"only"};
  one.vecs = {{0.5f, -1.0f, 2.0f}};
  Json g1 = built(one, 16, 1, 200);
  EXPECT_EQ(json_dump(g1), R"({"adj":{"only":["only"]},"entry_id":"only","entry_ids":["only"]})");

  // Sixty copies of one vector: every node has a list within 2m. A full
  // list keeps one of a set of near-duplicates, so not every copy stays
  // reachable, but a walk from the seeds reaches enough of them for a
  // top-10 query.
  for (uint32_t metric : {1u, 2u, 3u}) {
    Data dup;
    for (int i = 0; i < 60; ++i) {
      dup.ids.push_back("d" + std::to_string(i));
      dup.vecs.push_back({1.0f, 2.0f, 3.0f});
    }
    Json g = built(dup, 4, metric, 50);
    ASSERT_EQ(g["adj"].size(), 60u);
    std::set<std::string> reached;
    std::vector<std::string> todo;
    for (const auto& s : g["entry_ids"]) todo.push_back(s);
    while (!todo.empty()) {
      std::string id = todo.back();
      todo.pop_back();
      if (!reached.insert(id).second) continue;
      for (const auto& v : g["adj"][id]) todo.push_back(v);
    }
    for (const auto& [id, list] : g["adj"].items()) {
      EXPECT_GE(list.size(), 1u) << id;
      EXPECT_LE(list.size(), 8u) << id;
    }
    EXPECT_GE(reached.size(), 16u) << metric;
  }
}

TEST(HnswBuild, EdgeCases) {
  std::vector<GraphNode> none;
  auto bad = build_hnsw_graph(none, 0, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(bad.error().message, "hnsw m must be > 0");

  auto empty = build_hnsw_graph(none, 16, 1);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json_dump((*empty)->to_json()), R"({"adj":{},"entry_id":"","entry_ids":[]})");

  // Five nodes: every one is a seed, the medoid (the middle point) first.
  Data five;
  for (int i = 0; i < 5; ++i) {
    five.ids.push_back(std::string(1, char('a' + i)));
    five.vecs.push_back({float(i), 0.0f});
  }
  Json g = built(five, 16, 1);
  EXPECT_EQ(json_dump(g["entry_ids"]), R"(["c","a","e","b","d"])");
  EXPECT_EQ(g["entry_id"], "c");
  // The first node's list holds itself (it found only itself).
  EXPECT_EQ(g["adj"]["a"][0], "a");

  // A list that reaches 2m + 1 entries is cut back, nearest first.
  Data star;
  star.ids.push_back("hub");
  star.vecs.push_back({0.0f, 0.0f});
  for (int i = 1; i <= 12; ++i) {
    star.ids.push_back("p" + std::to_string(i));
    star.vecs.push_back({float(i), 0.0f});
  }
  Json s = built(star, 2, 1);
  for (const auto& [id, list] : s["adj"].items()) EXPECT_LE(list.size(), 4u) << id;
}

TEST(HnswBuild, LevelsAreCappedForMOne) {
  EXPECT_EQ(hnsw_node_level(0, 1), kMaxHnswLevel);
  uint32_t top = 0;
  for (uint64_t i = 0; i < 100000; ++i) top = std::max(top, hnsw_node_level(i, 2));
  EXPECT_LT(top, 40u);
}

TEST(HnswBuild, PiecesFollowTheirRules) {
  Data d;
  for (int i = 0; i < 6; ++i) {
    d.ids.push_back("x" + std::to_string(i));
    d.vecs.push_back({float(i), 0.0f});
  }
  auto nodes = d.nodes();
  // Within the limit the candidates come back untouched, base included.
  std::vector<uint32_t> c = {0, 3, 1};
  EXPECT_EQ(select_neighbors_heuristic(nodes, 0, c, 3, 1), c);
  // Over it, nearest first, a candidate stays only when it is closer to the
  // base than to every kept one: x2 lies beyond x1, x3 is on the other side.
  Data fan;
  fan.ids = {"base", "x1", "x2", "x3", "x4", "x5"};
  fan.vecs = {{0.0f, 0.0f}, {1.0f, 0.0f}, {2.0f, 0.0f}, {-1.5f, 0.0f}, {0.0f, 3.0f},
              {1.0f + 1e-3f, 0.0f}};
  auto fn = fan.nodes();
  std::vector<uint32_t> near_first = {1, 5, 3, 2, 4};
  EXPECT_EQ(select_neighbors_heuristic(fn, 0, near_first, 3, 1),
            (std::vector<uint32_t>{1, 3, 4}));
  // The base itself is never its own diverse neighbour.
  std::vector<uint32_t> with_base = {0, 1, 3, 2, 4};
  EXPECT_EQ(select_neighbors_heuristic(fn, 0, with_base, 2, 1), (std::vector<uint32_t>{1, 3}));
  d.vecs[2] = {3.0f + 1e-3f, 0.0f};
  nodes = d.nodes();

  std::vector<std::vector<uint32_t>> layer = {{1}, {2}, {3}, {4}, {5}, {}};
  std::vector<float> q = {4.2f, 0.0f};
  EXPECT_EQ(hnsw_search_layer(nodes, layer, 0, q, 2, 1), (std::vector<uint32_t>{4, 5}));

  std::vector<float> a = {3, 4}, b = {0, 0}, e = {6, 8, 1};
  EXPECT_EQ(vamana_dist(a, b, 1), 25.0f);
  EXPECT_EQ(vamana_dist(a, b, 3), 1.0f);   // zero norm
  EXPECT_EQ(vamana_dist(a, e, 4), 25.0f);  // common prefix
  EXPECT_NEAR(vamana_dist(a, e, 2), 1.0f - 50.0f / (5.0f * std::sqrt(101.0f)), 1e-6);
}

TEST(HnswBuild, SeedsMatchLiteralChoiceOnLargerSets) {
  // Enough nodes for the medoid bound and the skipped distances to matter;
  // lattice points and duplicates make many sums and distances equal.
  for (uint32_t seed : {11u, 12u, 13u}) {
    Data d = make_data(2500, 10, seed, seed == 13);
    auto nodes = d.nodes();
    Ref ref{d, 1};
    EXPECT_EQ(choose_hnsw_entry_nodes(nodes), ref.seeds()) << seed;
  }
}
