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
#include <limits>
#include <random>
#include <set>

#include "tesk/engine/index/hnsw.h"
#include "tesk/engine/query/scoring.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

// Parallel arrays indexed by slot: ids[i] and vecs[i] describe slot i. Ids may repeat, and a
// nullopt vector is a document without a dense vector. The reference and the fast side both report
// results by these slot numbers.
struct World {
  std::vector<std::string> ids;
  std::vector<std::optional<std::vector<float>>> vecs;  // nullopt: no dense vector
};

// Any number beats NaN, and two NaNs or equal values are neither better. For example, better(1,
// NaN) is true, while better(NaN, 1) and better(NaN, NaN) are false. Used with stable_sort, tied
// scores therefore keep their insertion order.
bool better(float a, float b) {
  return a > b || (std::isnan(b) && !std::isnan(a));
}

// ------------------------------------------------------------ reference

struct RefResult {
  // Stays false when "adj" is missing or not an object, or when no seed with a dense vector can be
  // found. The test requires the fast side to return nullopt in exactly these cases.
  bool applies = false;
  // Pairs of (score, doc slot), best first, cut to max(limit, 1) entries.
  std::vector<std::pair<float, size_t>> cands;
};

RefResult reference(const Json& graph, const World& w, std::span<const float> q, uint64_t ef,
                    uint32_t metric, uint64_t limit,
                    const std::optional<std::set<std::string>>& allowed) {
  RefResult out;
  // Later slots overwrite earlier ones. A repeated id therefore maps to its last slot with a
  // vector in dense and to its last slot of any kind in docs, which is what `last` in resolve
  // computes.
  std::map<std::string, std::vector<float>> dense;
  std::map<std::string, size_t> docs;
  // The first id in slot order that has a vector. It is the seed of last resort, mirroring the
  // fallback that resolve sets.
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
  // Only string entries naming an id with a dense vector become seeds. Duplicates survive here and
  // are dropped by `seen` during seeding.
  if (graph.contains("entry_ids") && graph["entry_ids"].is_array()) {
    for (const Json& e : graph["entry_ids"]) {
      if (e.is_string() && dense.count(e.get<std::string>())) seeds.push_back(e);
    }
  }
  // entry_id is consulted only when no entry_ids entry survived. After that comes the first slot
  // with a vector.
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

  // The walk: best first; with an allowed set every node is expanded but
  // only admitted ones count (results, the ef best, the budgets); stop when
  // the best candidate left scores below the worst of the ef best held.
  uint64_t e1 = std::max<uint64_t>(ef, 1);
  // Expansion and admission budgets. With ef 2 and 4 seeds, e1 = 2, E = max(8, 4) = 8 and V =
  // max(16, 16) = 16. An ef of 0 behaves like ef 1.
  uint64_t E = std::max<uint64_t>(4 * e1, seeds.size());
  uint64_t V = std::max<uint64_t>(8 * e1, 4 * seeds.size());
  std::vector<std::string> visited;
  std::set<std::string> seen;
  using HN = std::pair<float, std::string>;
  // Returns true when a should pop after b, so the top is the best score and NaN pops last. Among
  // equal scores the lexicographically larger id pops first.
  auto cmp = [](const HN& a, const HN& b) {
    if (better(b.first, a.first)) return true;
    if (better(a.first, b.first)) return false;
    return a.second < b.second;
  };
  std::priority_queue<HN, std::vector<HN>, decltype(cmp)> heap(cmp);
  // Holds only admitted scores. Each insertion re-sorts and drops the worst beyond e1.
  std::vector<float> best;  // sorted best first, at most e1
  auto add_best = [&](float s) {
    best.push_back(s);
    std::stable_sort(best.begin(), best.end(), better);
    if (best.size() > e1) best.pop_back();
  };
  // True once e1 scores are held and the worst of them is strictly better than s. An equal score
  // is not beaten, so ties keep the walk going.
  auto beaten = [&](float s) { return best.size() >= e1 && better(best.back(), s); };
  // Without an allowed set every id counts. With one, the id must be in the set and also have a
  // document slot.
  auto ok = [&](const std::string& id) {
    return !allowed || (allowed->count(id) && docs.count(id));
  };
  auto sc = [&](const std::string& id) { return score(q, dense[id], metric); };
  uint64_t admitted = 0;
  for (const auto& s : seeds) {
    bool fresh = seen.insert(s).second;
    if (!fresh) continue;
    visited.push_back(s);
    // Every fresh seed counts toward the admission budget when admitted, whether or not it is ever
    // expanded.
    admitted += ok(s);
    if (dense.count(s)) {
      if (ok(s)) add_best(sc(s));
      heap.emplace(sc(s), s);
    }
  }
  const Json& adj = graph["adj"];
  // If the seeds alone reach V, no node is expanded at all.
  if (!heap.empty() && admitted < V) {
    uint64_t expansions = 0;
    while (!heap.empty() && expansions < E && admitted < V) {
      // Checked before popping. The walk ends as soon as the best candidate left cannot enter the
      // e1 best.
      if (beaten(heap.top().first)) break;
      std::string c = heap.top().second;
      heap.pop();
      // Only admitted nodes use up the expansion budget. Filtered-out nodes are expanded for free,
      // so the walk can cross them.
      if (ok(c)) ++expansions;
      auto it = adj.find(c);
      // A node with no list, or with a non-array value, still counted as visited; it just
      // contributes no neighbours.
      if (it == adj.end() || !it->is_array()) continue;
      for (const Json& e : *it) {
        // Non-string entries are skipped. Ids without a dense vector are never marked seen or
        // visited, so they never appear in results.
        if (!e.is_string()) continue;
        std::string v = e;
        if (seen.count(v)) continue;
        if (dense.count(v)) {
          float s = sc(v);
          // Marked seen before queuing, so a node reached by several edges is scored and recorded
          // once.
          seen.insert(v);
          visited.push_back(v);
          if (ok(v)) {
            add_best(s);
            ++admitted;
          }
          // A neighbour that is already beaten still counts as visited and can be returned, but it
          // is never expanded.
          if (!beaten(s)) heap.emplace(s, v);
          // The admission budget is checked per neighbour, so a long list can end the walk partway
          // through.
          if (admitted >= V) break;
        }
      }
    }
  }
  // Candidates come from every visited node, not just the e1 best. A filter removes ids outside
  // the allowed set, and each score is recomputed.
  for (const auto& id : visited) {
    if (allowed && !allowed->count(id)) continue;
    if (dense.count(id) && docs.count(id)) out.cands.push_back({sc(id), docs[id]});
  }
  std::stable_sort(out.cands.begin(), out.cands.end(),
                   [](const auto& a, const auto& b) { return better(a.first, b.first); });
  // A limit of 0 still yields one candidate, as long as there is one.
  out.cands.resize(std::min<size_t>(out.cands.size(), std::max<uint64_t>(limit, 1)));
  return out;
}

// ------------------------------------------------------------ fast side

struct Vectors : VectorSource {
  const World* w;
  std::span<const float> vector(uint32_t slot, std::vector<float>&) const override {
    // The slot must hold a vector, since the optional is dereferenced without a check. resolve
    // hands out only slots whose vector is present as vector slots.
    return *w->vecs[slot];
  }
};

struct Allowed : AllowedIds {
  const World* w;
  const std::set<std::string>* set;
  // The decision is made by id, so every slot sharing an allowed id is allowed.
  bool allows(uint32_t slot) const override { return set->count(w->ids[slot]) != 0; }
};

// The slot arrays a collection keeps for a graph.
struct Resolution {
  // One entry per graph node: the last slot with a vector and the last slot of any kind for that
  // node's id, or kNoSlot when none matches.
  std::vector<uint32_t> vslot, dslot;
  GraphNodeResolver r;
  Vectors vectors;
};

void resolve(const ProximityGraph& g, const World& w, Resolution& out) {
  out.vslot.assign(g.size(), kNoSlot);
  out.dslot.assign(g.size(), kNoSlot);
  // Scans every slot and keeps the last match. For ids {a, a, b} with vecs {v, nullopt, v},
  // last("a", true) is 0 and last("a", false) is 1.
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
  out.r = GraphNodeResolver();
  out.r.vector_slot = out.vslot;
  out.r.doc_slot = out.dslot;
  out.r.vectors = &out.vectors;
  // The fallback is the first slot in slot order that has a vector, like first_dense in the
  // reference. Its slots are resolved through `last`, just as the reference's maps resolve
  // repeated ids.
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
  // The fast side parses the same JSON the reference reads. A graph that fails to parse leaves the
  // resolution default and passes a null graph.
  GraphPtr g = graph_from_json(graph);
  Resolution res;
  if (g) resolve(*g, w, res);
  // The random ef is passed as the query's ef alongside type "hnsw", the same value the reference
  // uses for its budgets.
  Json param = {{"type", "hnsw"}, {"ef", ef}};
  MergedParam merged = merge_query_param(&param, nullptr);
  Allowed a;
  a.w = &w;
  // The filter object is passed only when an allowed set exists; otherwise the search receives
  // nullptr.
  a.set = allowed ? &*allowed : nullptr;
  return graph_candidate_docs(merged, g.get(), q, true, true, metric, limit, res.r,
                             allowed ? &a : nullptr);
}

std::string pool_id(std::mt19937& rng) {
  // Eighteen letters, with an "x" suffix one time in three, give 36 possible ids. Repeats, and ids
  // present in only one of the graph or the world, are therefore common.
  return std::string(1, char('a' + rng() % 18)) + (rng() % 3 ? "" : "x");
}

Json random_graph(std::mt19937& rng) {
  Json adj = Json::object();
  size_t keys = rng() % 40;
  for (size_t k = 0; k < keys; ++k) {
    int shape = int(rng() % 20);
    if (shape == 0) {
      // About one key in twenty maps to a number instead of a list. A repeated key overwrites the
      // earlier value.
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
  // Shape 0 leaves entry_ids out or makes it a string. Shape 1 appends an integer to the array.
  // Shapes 2 to 5 give plain arrays of 0 to 4 ids.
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
  // entry_id is missing for shape 0, an integer for shape 1, and otherwise a pool id.
  if (entry_shape > 0) g["entry_id"] = entry_shape == 1 ? Json(1) : Json(pool_id(rng));
  // An extra top-level key that neither side reads.
  if (rng() % 10 == 0) g["extra"] = true;
  return g;
}

World random_world(std::mt19937& rng) {
  World w;
  // Up to 39 slots, each without a vector one time in five, with coordinates from -2 to 2.
  size_t n = rng() % 40;
  for (size_t i = 0; i < n; ++i) {
    w.ids.push_back(pool_id(rng));
    if (rng() % 5 == 0) {
      w.vecs.push_back(std::nullopt);
    } else {
      std::vector<float> v(3);
      for (float& x : v) x = float(int(rng() % 5) - 2);  // small integers: many ties
      // Now and then a NaN: its score ranks after every number.
      if (rng() % 17 == 0) v[rng() % 3] = std::numeric_limits<float>::quiet_NaN();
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
    // The fixed third coordinate of 1 keeps the query from ever being the zero vector.
    std::vector<float> q = {float(int(rng() % 5) - 2), float(int(rng() % 5) - 2), 1.0f};
    uint64_t ef = rng() % 6;
    uint32_t metric = 1 + rng() % 3;
    // A limit of 0 exercises the one-candidate floor.
    uint64_t limit = rng() % 12;
    std::optional<std::set<std::string>> allowed;
    if (rng() % 3 == 0) {
      allowed.emplace();
      // The allowed set can be empty, and then nothing is admitted.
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
      const float g = (*got)[i].score, r = want.cands[i].first;
      // Scores must match exactly, or both be NaN.
      EXPECT_TRUE(g == r || (std::isnan(g) && std::isnan(r))) << round << " " << i;
    }
  }
  // More than a third of the rounds must apply, so the comparison is not vacuous.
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
    return graph_candidate_docs(m, g.get(), q, dense, true, 2, limit, res.r, nullptr);
  };
  // The type decides; a sparse query declines.
  EXPECT_FALSE(run({{"type", "ivf"}}, true, 5));
  EXPECT_FALSE(run({{"type", 2}}, true, 5));
  EXPECT_FALSE(run({{"type", "hnsw"}}, false, 5));
  // String types other than "hnsw" are accepted too, as are integer codes 14 and 5, while "ivf"
  // and 2 decline.
  for (Json t : {Json("vamana"), Json("diskann"), Json("hnsw_rabitq"), Json(14), Json(5)}) {
    EXPECT_TRUE(run({{"type", t}}, true, 5)) << t;
  }
  // ef 2 with 4 seeds: E = 8, V = 16. Limit 0 still yields one candidate.
  auto one = run({{"type", "hnsw"}, {"ef", 2}}, true, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // With q = (1, 0), the slots score 0 to 4. Slot 4 ("e") is reached only through d's list.
  EXPECT_EQ((*one)[0].doc_slot, 4u);  // IP: the largest first coordinate

  // A seed with no adj entry: just the seeds come back.
  Json lone = {{"adj", Json::object()}, {"entry_id", "c"}, {"entry_ids", {"c"}}};
  GraphPtr lg = graph_from_json(lone);
  Resolution lr;
  resolve(*lg, w, lr);
  Json p = {{"type", "hnsw"}};
  MergedParam m = merge_query_param(&p, nullptr);
  auto only = graph_candidate_docs(m, lg.get(), q, true, true, 2, 10, lr.r, nullptr);
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].doc_slot, 2u);

  // Beam width: the first present key decides, a wrong type falls to limit.
  Json a = {{"ef", "x"}, {"ef_construction", 9}};
  Json b = {{"search_list_size", 11}, {"list_size", 3}};
  // "ef" is present but not a number, so the width falls to the limit of 5 and ef_construction is
  // never read.
  EXPECT_EQ(graph_beam_width(merge_query_param(&a, nullptr), 5), 5u);
  // search_list_size is present, so its 11 wins over list_size.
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
    // Built with m 16 and ef_construction 100, once for metric 1 and once for metric 3.
    auto built = build_hnsw_graph(nodes, 16, metric, 100);
    ASSERT_TRUE(built.ok());
    const ProximityGraph& graph = **built;
    Resolution res;
    resolve(graph, w, res);
    // A small beam: ef 16 for the best 10.
    Json param = {{"type", "hnsw"}, {"ef", 16}};
    MergedParam merged = merge_query_param(&param, nullptr);
    size_t hits = 0, total = 0;
    for (int t = 0; t < 60; ++t) {
      std::vector<float> q(dim);
      const auto& c = centers[rng() % centers.size()];
      for (size_t k = 0; k < dim; ++k) q[k] = c[k] + g(rng);
      // Asks for 16 candidates, but only the first 10 are checked against a full scan's exact top
      // 10.
      auto got = graph_candidate_docs(merged, &graph, q, true, true, metric, 16, res.r, nullptr);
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
    // At least 95 percent of the exact top 10 must be found over the 60 queries.
    EXPECT_GE(double(hits) / double(total), 0.95) << "metric " << metric;
  }
}

namespace {

// Clustered points: 20 centres in `dim` dimensions, unit noise around them.
World clustered(size_t n, size_t dim, uint32_t seed, std::vector<std::vector<float>>& centers) {
  // Seeded, so the same seed gives the same centres and points.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  centers.assign(20, std::vector<float>(dim));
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
  return w;
}

GraphPtr build_world(const World& w, uint64_t m, uint32_t metric, uint64_t efc) {
  std::vector<GraphNode> nodes;
  // Every slot must have a vector, since each optional is dereferenced.
  for (size_t i = 0; i < w.ids.size(); ++i) nodes.push_back({w.ids[i], *w.vecs[i]});
  auto built = build_hnsw_graph(nodes, m, metric, efc);
  EXPECT_TRUE(built.ok());
  return *built;
}

// Slots by exact score, best first, among those `keep` admits.
template <typename Keep>
std::vector<uint32_t> exact_top(const World& w, std::span<const float> q, uint32_t metric,
                                size_t k, Keep&& keep) {
  // A full scan over every slot `keep` accepts. The stable sort makes tied scores keep slot order
  // before the first k are taken.
  std::vector<std::pair<float, uint32_t>> all;
  for (uint32_t i = 0; i < w.ids.size(); ++i) {
    if (keep(i)) all.push_back({score(q, *w.vecs[i], metric), i});
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<uint32_t> out;
  for (size_t i = 0; i < k && i < all.size(); ++i) out.push_back(all[i].second);
  return out;
}

}  // namespace

TEST(GraphSearch, StopsOnceTheBestCannotImprove) {
  std::vector<std::vector<float>> centers;
  World w = clustered(2000, 16, 5, centers);
  GraphPtr g = build_world(w, 8, 1, 64);
  Resolution res;
  resolve(*g, w, res);
  std::vector<uint32_t> seeds = collect_seeds(*g, res.r);
  const uint64_t ef = 10;
  // The same admission formula as V in the reference: max(8 * ef, 4 * seeds).
  const size_t budget = std::max<size_t>(8 * ef, 4 * seeds.size());
  std::mt19937 rng(1);
  for (int t = 0; t < 40; ++t) {
    // An easy query: a stored point. The walk visits fewer nodes than its
    // budget and finds the point itself.
    uint32_t target = rng() % w.ids.size();
    const std::vector<float>& q = *w.vecs[target];
    // Every visited node is returned. Staying under the budget shows that the stop rule, not the
    // budget, ended the walk.
    std::vector<uint32_t> visited = expand_graph(*g, seeds, ef, q, 1, res.r, nullptr);
    EXPECT_LT(visited.size(), budget) << t;
    Json param = {{"type", "hnsw"}, {"ef", ef}};
    MergedParam merged = merge_query_param(&param, nullptr);
    auto got = graph_candidate_docs(merged, g.get(), q, true, true, 1, ef, res.r, nullptr);
    ASSERT_TRUE(got && !got->empty());
    EXPECT_EQ((*got)[0].doc_slot, target) << t;
    // The top candidate must come from its node's own vector, not a fallback.
    EXPECT_TRUE((*got)[0].own_vector);
  }
}

TEST(GraphSearch, FilteredWalkFindsWhatMatches) {
  // Selectivities from one in two to a single document; the candidates'
  // best 10 equal the exact best 10 among the admitted documents.
  std::vector<std::vector<float>> centers;
  World w = clustered(3000, 16, 9, centers);
  GraphPtr g = build_world(w, 12, 1, 100);
  Resolution res;
  resolve(*g, w, res);
  std::mt19937 rng(4);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (uint32_t modulus : {2u, 10u, 50u, 3000u}) {
    std::set<std::string> allowed;
    for (uint32_t i = 0; i < w.ids.size(); ++i) {
      // The product wraps modulo 2^32 as unsigned arithmetic. Slots whose product leaves remainder
      // 7 % modulus are allowed.
      if ((i * 2654435761u) % modulus == 7 % modulus) allowed.insert(w.ids[i]);
    }
    Allowed a;
    a.w = &w;
    a.set = &allowed;
    size_t hits = 0, total = 0;
    for (int t = 0; t < 30; ++t) {
      std::vector<float> q(16);
      const auto& c = centers[rng() % centers.size()];
      for (size_t k = 0; k < 16; ++k) q[k] = c[k] + noise(rng);
      Json param = {{"type", "hnsw"}, {"ef", 64}};
      MergedParam merged = merge_query_param(&param, nullptr);
      auto got = graph_candidate_docs(merged, g.get(), q, true, true, 1, 64, res.r, &a);
      ASSERT_TRUE(got);
      // Every candidate must belong to the allowed set, whatever the selectivity.
      for (const GraphCandidate& gc : *got) EXPECT_TRUE(allowed.count(w.ids[gc.doc_slot]));
      auto truth = exact_top(w, q, 1, 10, [&](uint32_t i) { return allowed.count(w.ids[i]); });
      std::set<uint32_t> want(truth.begin(), truth.end());
      for (size_t i = 0; i < truth.size() && i < got->size(); ++i) {
        hits += want.count((*got)[i].doc_slot);
      }
      total += truth.size();
    }
    // A higher bar than the unfiltered recall test, with a wide ef of 64 for the best 10.
    EXPECT_GE(double(hits) / double(total), 0.97) << "1 in " << modulus;
  }
}
