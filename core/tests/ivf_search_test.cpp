#include "tesk/engine/index/schema_json.h"
#include "tesk/engine/query/ivf_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "ivf_reference.h"
#include "tesk/engine/collection.h"
#include "tesk/engine/index/ivf_structure.h"
#include "tesk/engine/index/quantize.h"
#include "tesk/engine/query/query.h"
#include "tesk/engine/schema/index_ops.h"
#include "tesk/model_json.h"

using namespace tesk;
using namespace tesk::engine;
using namespace ivf_reference;

namespace {

Doc vdoc(const std::string& id, StoredVector v) {
  Doc d;
  d.id = id;
  d.vectors["v"] = std::move(v);
  return d;
}

Collection make(std::vector<Doc> docs, std::optional<Json> meta, uint32_t dim = 2) {
  CollectionSchema s;
  s.name = "c";
  s.vectors.push_back({"v", DataType::VectorFp32, dim, std::move(meta)});
  Collection c(std::move(s));
  c.insert(std::move(docs));
  return c;
}

struct Search {
  const Json* query_param = nullptr;
  std::vector<float> query;
  bool sparse = false;
  uint64_t offset = 0;
  uint64_t limit = 1000;
  const std::vector<uint32_t>* allowed = nullptr;
  uint64_t generation = 1;
};

std::optional<IvfCandidates> run(const Collection& c, const Search& s) {
  const Json* col = column_index_param(c.schema, "v");
  MergedParam merged = merge_query_param(s.query_param, col);
  IvfSearchRequest r;
  r.merged = &merged;
  r.column_structure = c.schema.vectors[0].ivf;
  r.column = "v";
  r.sparse_query = s.sparse;
  r.query = s.query;
  r.offset = s.offset;
  r.limit = s.limit;
  r.allowed_slots = s.allowed;
  r.cache = &c.ivf_search;
  r.write_generation = s.generation;
  CollectionIvfSource src(c, "v");
  return ivf_candidate_docs(r, src);
}

// Candidates as "id@slot", to see which of two equal ids was proposed.
std::vector<std::string> names(const Collection& c, const IvfCandidates& r) {
  std::vector<std::string> out;
  for (uint32_t s : r.slots) out.push_back(c.docs.at(s).id + "@" + std::to_string(s));
  return out;
}

using Names = std::vector<std::string>;

// Slots 0..5: a b c d a e ("a" twice; the later one stands for the id).
Collection fast_fixture(Json extra = Json::object()) {
  Json meta = Json::parse(R"({"type":2,"n_list":3,
      "coarse_centroids":[[0,0],[10,0],[0,10]],
      "postings":[["a","b"],["c","e","gone"],["d"]]})");
  for (auto& [k, v] : extra.items()) meta[k] = v;
  return make({vdoc("a", DenseVec{0, 0}), vdoc("b", DenseVec{1, 0}), vdoc("c", DenseVec{10, 0}),
               vdoc("d", DenseVec{0, 10}), vdoc("a", DenseVec{0.5f, 0}),
               vdoc("e", DenseVec{10, 1})},
              meta);
}

}  // namespace

TEST(IvfSearch, WhenItDeclines) {
  struct Case {
    const char* meta;
    const char* query_param;
    bool sparse;
    bool applies;
  };
  const Case cases[] = {
      {R"({"n_list":4})", nullptr, false, false},                       // no type
      {R"({"type":"hnsw","n_list":4})", nullptr, false, false},
      {R"({"type":1,"n_list":4})", R"({"type":"ivf"})", false, true},  // the query's type wins
      {R"({"type":"ivf","n_list":4})", R"({"type":"hnsw"})", false, false},
      {R"({"type":2})", nullptr, false, false},                        // n_list absent: 0
      {R"({"type":2,"n_list":1})", nullptr, false, false},
      {R"({"type":2,"n_list":-4})", nullptr, false, false},
      {R"({"type":2,"n_list":4.0})", nullptr, false, false},
      {R"({"type":"ivf","n_list":2})", nullptr, false, true},           // slow path
      {R"({"type":"ivf","n_list":2})", nullptr, true, false},           // sparse query
      // Stored centroids of another length than the query: declines.
      {R"({"type":2,"n_list":4,"coarse_centroids":[[1,2,3]],"postings":[["a"]]})", nullptr,
       false, false},
  };
  for (const Case& k : cases) {
    Collection c =
        make({vdoc("a", DenseVec{1, 2}), vdoc("b", DenseVec{3, 4})}, Json::parse(k.meta));
    std::optional<Json> qp;
    if (k.query_param) qp = Json::parse(k.query_param);
    Search s;
    s.query_param = qp ? &*qp : nullptr;
    s.query = {1, 2};
    s.sparse = k.sparse;
    EXPECT_EQ(run(c, s).has_value(), k.applies) << k.meta;
  }
}

TEST(IvfSearch, FastPathProbesNearestListsInOrder) {
  struct Case {
    const char* query_param;
    uint64_t limit;
    Names want;
  };
  const Case cases[] = {
      {R"({"nprobe":1})", 1000, {"c@2", "e@5"}},  // "gone" is skipped
      {R"({"nprobe":2})", 1000, {"c@2", "e@5", "a@4", "b@1"}},
      // Without nprobe: ceil(sqrt(3)) = 2.
      {nullptr, 1000, {"c@2", "e@5", "a@4", "b@1"}},
      // nprobe above n_list probes every list.
      {R"({"nprobe":50})", 1000, {"c@2", "e@5", "a@4", "b@1", "d@3"}},
      {R"({"nprobe":0})", 1000, {"c@2", "e@5", "a@4", "b@1"}},
      {R"({"nprobe":50})", 3, {"c@2", "e@5", "a@4"}},
      // The query's n_list keeps only the first stored centroids.
      {R"({"nprobe":50,"n_list":2})", 1000, {"c@2", "e@5", "a@4", "b@1"}},
  };
  Collection c = fast_fixture();
  for (const Case& k : cases) {
    std::optional<Json> qp;
    if (k.query_param) qp = Json::parse(k.query_param);
    Search s;
    s.query_param = qp ? &*qp : nullptr;
    s.query = {9, 0};
    s.limit = k.limit;
    // Three rounds: the first resolves ids directly, later ones through the
    // slot table built on the second; all must agree.
    for (int round = 0; round < 3; ++round) {
      auto r = run(c, s);
      ASSERT_TRUE(r) << k.query_param;
      EXPECT_EQ(r->path, IvfPath::Fast);
      EXPECT_EQ(names(c, *r), k.want) << (k.query_param ? k.query_param : "-") << round;
    }
  }
}

TEST(IvfSearch, FastPathAllowedSetAndWrites) {
  Collection c = fast_fixture();
  Json all = Json::parse(R"({"nprobe":3})");
  Search s;
  s.query_param = &all;
  s.query = {0, 9};
  std::vector<uint32_t> allowed = {0, 3, 4};  // every slot of "a", and "d"
  s.allowed = &allowed;
  EXPECT_EQ(names(c, *run(c, s)), (Names{"d@3", "a@4"}));
  std::vector<uint32_t> none;
  s.allowed = &none;
  auto r = run(c, s);
  ASSERT_TRUE(r);  // applies, proposes nothing
  EXPECT_TRUE(r->slots.empty());

  // Warm the slot table, then write: a new generation resolves "c" to the
  // document appended after it.
  s.allowed = nullptr;
  for (int i = 0; i < 2; ++i) run(c, s);
  c.insert({vdoc("c", DenseVec{9, 9})});
  s.generation = 2;
  EXPECT_EQ(names(c, *run(c, s)), (Names{"d@3", "a@4", "b@1", "c@6", "e@5"}));
  EXPECT_EQ(names(c, *run(c, s)), (Names{"d@3", "a@4", "b@1", "c@6", "e@5"}));
}

TEST(IvfSearch, ListsStayWithTheirCentroidWhenOthersAreSkipped) {
  // Centroid 0 has another length and is passed over; the nearest kept
  // centroid is stored at position 2 and its list is list 2.
  Json meta = Json::parse(R"({"type":2,"n_list":3,
      "coarse_centroids":[[1,1,1],[0,0],[5,5]],"postings":[["x"],["y"],["z"]]})");
  Collection c = make({vdoc("x", DenseVec{1, 1}), vdoc("y", DenseVec{0, 0}),
                       vdoc("z", DenseVec{5, 5})},
                      meta, 0);
  Json one = Json::parse(R"({"nprobe":1})");
  Search s;
  s.query_param = &one;
  s.query = {5, 5};
  EXPECT_EQ(names(c, *run(c, s)), (Names{"z@2"}));
}

TEST(IvfSearch, ProbeOrderAndRoots) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  FloatRows rows = FloatRows::from_vectors({{3, 0}, {1, 0}, {nan, 0}, {1, 0}, {0, 0}});
  std::vector<float> q = {0, 0};
  std::vector<uint32_t> order;
  for (const IvfProbe& p : sorted_centroid_probes(rows, q, 10)) order.push_back(p.position);
  EXPECT_EQ(order, (std::vector<uint32_t>{4, 1, 3, 0, 2}));
  EXPECT_EQ(sorted_centroid_probes(rows, q, 2).size(), 2u);

  const std::pair<uint64_t, uint64_t> roots[] = {
      {0, 0}, {1, 1}, {2, 2}, {4, 2}, {5, 3}, {16, 4}, {17, 5},
      {UINT64_MAX, 4294967296ull}, {4294967295ull * 4294967295ull, 4294967295ull},
      {4294967295ull * 4294967295ull + 1, 4294967296ull}};
  for (auto [n, want] : roots) EXPECT_EQ(ceil_sqrt_u64(n), want) << n;
}

TEST(IvfSearch, DefaultNprobeOfSixteenListsProbesFour) {
  Json meta = Json::object({{"type", 2}, {"n_list", 16}});
  Json centroids = Json::array(), postings = Json::array();
  std::vector<Doc> docs;
  for (int i = 0; i < 16; ++i) {
    centroids.push_back(Json::array({i * 10, 0}));
    postings.push_back(Json::array({"d" + std::to_string(i)}));
    docs.push_back(vdoc("d" + std::to_string(i), DenseVec{static_cast<float>(i * 10), 0}));
  }
  meta["coarse_centroids"] = centroids;
  meta["postings"] = postings;
  Collection c = make(std::move(docs), meta);
  Search s;
  s.query = {0, 0};
  EXPECT_EQ(names(c, *run(c, s)), (Names{"d0@0", "d1@1", "d2@2", "d3@3"}));
}

namespace {

// The query-time clustering read literally: documents from the offset on,
// admitted ones with an entry in the dense vector map (the last decodable
// vector of their id), one round, probes, members in assignment order.
std::vector<uint32_t> ref_slow(const Collection& c, const std::vector<float>& q, uint64_t offset,
                               const std::vector<uint32_t>* allowed, uint64_t n_list,
                               uint64_t nprobe, uint64_t limit) {
  std::map<std::string, std::vector<float>> dense_map;
  c.docs.for_each_slot([&](uint32_t slot, const Doc&) {
    Doc d = c.docs.materialize(slot);
    if (auto v = d.decode_dense_f32("v")) dense_map[d.id] = *v;
  });
  std::vector<uint32_t> slots;
  std::vector<std::pair<std::string, std::vector<float>>> pairs;
  Vecs vecs;
  uint64_t rank = 0;
  c.docs.for_each_slot([&](uint32_t s, const Doc& d) {
    if (rank++ < offset) return;
    if (allowed && !std::binary_search(allowed->begin(), allowed->end(), s)) return;
    auto it = dense_map.find(d.id);
    if (it == dense_map.end()) return;
    slots.push_back(s);
    pairs.emplace_back(d.id, it->second);
    vecs.push_back(it->second);
  });
  if (slots.empty()) return {};
  Vecs seeds = ref_seeds(vecs, std::min<uint64_t>(vecs.size(), n_list));
  std::vector<std::vector<std::string>> id_clusters(seeds.size());
  std::vector<std::vector<uint32_t>> members(seeds.size());
  for (size_t i = 0; i < vecs.size(); ++i) {
    size_t k = ref_nearest(vecs[i], seeds);
    id_clusters[k].push_back(pairs[i].first);
    members[k].push_back(slots[i]);
  }
  Vecs cents = ref_recompute(id_clusters, pairs, seeds);
  std::vector<std::pair<float, size_t>> probes;
  for (size_t i = 0; i < cents.size(); ++i) probes.emplace_back(ref_dist(q, cents[i]), i);
  std::stable_sort(probes.begin(), probes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  probes.resize(std::min<uint64_t>(probes.size(), nprobe));
  std::vector<uint32_t> out;
  for (const auto& p : probes) {
    for (uint32_t s : members[p.second]) {
      out.push_back(s);
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

}  // namespace

TEST(IvfSearch, SlowPathMatchesTheLiteralClustering) {
  Vecs data = clustered_data(900, 6, 21, true);
  std::vector<Doc> docs;
  for (size_t i = 0; i < data.size(); ++i) {
    // Repeated ids, some quantized vectors, some sparse, some without.
    std::string id = "d" + std::to_string(i % 700);
    if (i % 97 == 0) {
      docs.push_back(vdoc(id, SparseVec{{"k", 1.0}}));
    } else if (i % 31 == 0) {
      docs.push_back(vdoc(id, quantize_i8(data[i])));
    } else if (i % 53 == 0) {
      Doc bare;
      bare.id = id;
      docs.push_back(bare);
    } else {
      docs.push_back(vdoc(id, DenseVec(data[i])));
    }
  }
  Collection c = make(std::move(docs), Json::parse(R"({"type":"ivf","n_list":9})"), 6);
  c.remove({"d5", "d600"});  // tombstones: ranks and slots differ
  std::vector<uint32_t> some;
  for (uint32_t s = 0; s < c.docs.slot_count(); s += 3) {
    if (c.docs.is_live(s)) some.push_back(s);
  }
  // Admit every slot of the admitted ids, as the pre-filter does.
  std::set<std::string> some_ids;
  for (uint32_t s : some) some_ids.insert(c.docs.at(s).id);
  some.clear();
  for (uint32_t s = 0; s < c.docs.slot_count(); ++s) {
    if (c.docs.is_live(s) && some_ids.count(c.docs.at(s).id)) some.push_back(s);
  }
  struct Case {
    const char* query_param;
    uint64_t n_list, nprobe, offset, limit;
    bool filtered;
  };
  const Case cases[] = {
      {nullptr, 9, 3, 0, 100000, false},
      {R"({"nprobe":1})", 9, 1, 0, 100000, false},
      {R"({"nprobe":2,"n_list":40})", 40, 2, 17, 100000, false},
      {R"({"nprobe":4})", 9, 4, 0, 50, true},
      {R"({"nprobe":100,"n_list":2000})", 2000, 100, 3, 100000, true},
  };
  std::vector<float> q = data[11];
  for (const Case& k : cases) {
    std::optional<Json> qp;
    if (k.query_param) qp = Json::parse(k.query_param);
    Search s;
    s.query_param = qp ? &*qp : nullptr;
    s.query = q;
    s.offset = k.offset;
    s.limit = k.limit;
    s.allowed = k.filtered ? &some : nullptr;
    std::vector<uint32_t> want =
        ref_slow(c, q, k.offset, s.allowed, k.n_list, k.nprobe, k.limit);
    ASSERT_FALSE(want.empty());
    for (int round = 0; round < 2; ++round) {  // the second one is served from the cache
      auto r = run(c, s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->path, IvfPath::Slow);
      EXPECT_EQ(r->slots, want) << (k.query_param ? k.query_param : "-");
    }
  }
}

TEST(IvfSearch, SlowPathCacheFollowsTheWriteGeneration) {
  // Malformed stored arrays send the query down the slow path.
  Collection c = make({vdoc("a", DenseVec{0, 0}), vdoc("b", DenseVec{10, 10})},
                      Json::parse(R"({"type":2,"n_list":2,"coarse_centroids":"x","postings":[]})"));
  Json one = Json::parse(R"({"nprobe":1})");
  Search s;
  s.query_param = &one;
  s.query = {9, 9};
  EXPECT_EQ(names(c, *run(c, s)), (Names{"b@1"}));
  // A change the caller has not announced is not seen: the clustering is
  // reused as long as the generation says the documents are unchanged.
  c.docs.set_vector(0, "v", DenseVec{9, 9});
  EXPECT_EQ(names(c, *run(c, s)), (Names{"b@1"}));
  s.generation = 2;
  EXPECT_EQ(names(c, *run(c, s)), (Names{"a@0"}));
  // An insert changes the slot count, which the cache also checks.
  c.insert({vdoc("c", DenseVec{9, 9})});
  EXPECT_EQ(names(c, *run(c, s)), (Names{"a@0", "c@2"}));
  // Nothing to cluster: applies with no candidates.
  std::vector<uint32_t> none;
  s.allowed = &none;
  auto r = run(c, s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->slots.empty());
}

TEST(IvfSearch, RecallAgainstBruteForceAfterABuild) {
  const size_t dim = 16;
  Vecs data = clustered_data(4000, dim, 99, false);
  std::vector<Doc> docs;
  for (size_t i = 0; i < data.size(); ++i) {
    docs.push_back(vdoc("d" + std::to_string(i), DenseVec(data[i])));
  }
  Collection c = make(std::move(docs), std::nullopt, dim);
  ASSERT_TRUE(create_index(c, "v",
                           Json::object({{"type", 2}, {"n_list", 40}, {"n_iters", 8},
                                         {"metric_type", 1}}),
                           1)
                  .ok());
  Json param = Json::parse(R"({"type":"ivf","nprobe":8})");
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  size_t hits = 0, total = 0;
  for (int qi = 0; qi < 60; ++qi) {
    std::vector<float> q = data[rng() % data.size()];
    for (float& x : q) x += noise(rng);
    auto by_dist = [&](const std::vector<uint32_t>& slots) {
      std::vector<std::pair<float, uint32_t>> scored;
      for (uint32_t s : slots) scored.emplace_back(ref_dist(q, data[s]), s);
      std::sort(scored.begin(), scored.end());
      std::set<uint32_t> top;
      for (size_t i = 0; i < std::min<size_t>(10, scored.size()); ++i) top.insert(scored[i].second);
      return top;
    };
    std::vector<uint32_t> all(data.size());
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    Search s;
    s.query_param = &param;
    s.query = q;
    s.limit = data.size();
    auto r = run(c, s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->path, IvfPath::Fast);
    std::set<uint32_t> truth = by_dist(all), got = by_dist(r->slots);
    for (uint32_t t : truth) hits += got.count(t);
    total += truth.size();
  }
  EXPECT_GE(static_cast<double>(hits) / total, 0.9);

  // A rebuild after a write is what later queries see.
  c.insert({vdoc("late", DenseVec(data[0]))});
  ASSERT_TRUE(create_index(c, "v", Json::object({{"type", 2}, {"n_list", 40}}), 1).ok());
  Search s;
  s.query_param = &param;
  s.query = data[0];
  s.generation = 2;
  Names got = names(c, *run(c, s));
  EXPECT_NE(std::find(got.begin(), got.end(), "late@4000"), got.end());
}

TEST(IvfSearch, RepeatedQueriesReadRowCopiesOfTheSameFloats) {
  Collection c = fast_fixture();
  Json every_list = Json::parse(R"({"nprobe":3})");
  Search s;
  s.query_param = &every_list;
  s.query = {1, 1};
  // Later queries on unchanged documents score copies laid out by list.
  std::optional<IvfCandidates> r;
  for (int i = 0; i < 8; ++i) r = run(c, s);
  auto expect_copies_of_store = [&](const IvfCandidates& got) {
    ASSERT_EQ(got.rows.size(), got.slots.size());
    DenseRowsView rows = c.docs.rows("v");
    for (size_t i = 0; i < got.slots.size(); ++i) {
      ASSERT_NE(got.rows[i], nullptr);
      EXPECT_NE(got.rows[i], rows.row(got.slots[i]));
      EXPECT_EQ(std::memcmp(got.rows[i], rows.row(got.slots[i]), 2 * sizeof(float)), 0);
    }
  };
  expect_copies_of_store(*r);
  EXPECT_EQ(names(c, *r), (Names{"a@4", "b@1", "c@2", "e@5", "d@3"}));

  // A new generation reads the store until its queries repeat.
  c.docs.set_vector(4, "v", DenseVec{7, 7});
  s.generation = 2;
  EXPECT_TRUE(run(c, s)->rows.empty());
  for (int i = 0; i < 8; ++i) r = run(c, s);
  expect_copies_of_store(*r);
  EXPECT_EQ(r->rows[0][0], 7.0f);

  // Through the query: the same answers and scores on every repetition,
  // and a write is seen at once.
  Query q;
  q.field_name = "v";
  q.vector = std::vector<double>{9, 9};
  q.param = Json::parse(R"({"type":"ivf","nprobe":3})");
  std::vector<Doc> first = c.query(q, 3, 1);
  for (int i = 0; i < 8; ++i) {
    std::vector<Doc> again = c.query(q, 3, 1);
    ASSERT_EQ(again.size(), first.size());
    for (size_t k = 0; k < again.size(); ++k) {
      EXPECT_EQ(again[k].id, first[k].id);
      EXPECT_EQ(again[k].score, first[k].score);
    }
  }
  Doc moved = vdoc("b", DenseVec{9, 9});
  c.upsert({moved});
  EXPECT_EQ(c.query(q, 1, 1).at(0).id, "b");
}

TEST(IvfSearch, BuiltListsAreHeldTypedAndWrittenBackInPlace) {
  Collection c = make({vdoc("a", DenseVec{0, 0}), vdoc("b", DenseVec{10, 10}),
                       vdoc("c", DenseVec{0, 1})},
                      std::nullopt);
  ASSERT_TRUE(create_index(c, "v", Json::object({{"type", 2}, {"n_list", 2}}), 1).ok());
  const VectorSchema& built = c.schema.vectors[0];
  ASSERT_TRUE(built.ivf);
  // The settings hold no lists; the whole value shows them at their keys.
  EXPECT_FALSE(built.index_param->contains("coarse_centroids"));
  EXPECT_FALSE(built.index_param->contains("postings"));
  Json whole = *built.index_param_json();
  EXPECT_EQ(whole["postings"].size(), 2u);
  EXPECT_EQ(whole["coarse_centroids"].size(), 2u);

  // A schema copy shares the lists instead of copying them.
  VectorSchema copy = built;
  EXPECT_EQ(copy.ivf, built.ivf);

  // The file's text: keys in order, the lists where the JSON value has them,
  // and read back into an equal typed state.
  std::string text = collection_schema_to_json(c.schema);
  CollectionSchema as_json = c.schema;
  as_json.vectors[0].index_param = whole;
  as_json.vectors[0].ivf = nullptr;
  EXPECT_EQ(collection_schema_to_json(as_json), text);
  auto loaded = collection_schema_from_json(text);
  ASSERT_TRUE(loaded.ok());
  const VectorSchema& v = loaded->vectors[0];
  ASSERT_TRUE(v.ivf);
  EXPECT_TRUE(v.ivf->same_as(*built.ivf));
  EXPECT_EQ(*loaded, c.schema);
  EXPECT_EQ(collection_schema_to_json(*loaded), text);
}

TEST(IvfSearch, FilteredFastPathProbesOnUntilItHoldsEnoughMatches) {
  Collection c = fast_fixture();
  const Json* col = column_index_param(c.schema, "v");
  Json one = Json::parse(R"({"nprobe":1})");
  MergedParam merged = merge_query_param(&one, col);
  std::vector<float> q = {9, 0};
  auto request = [&](std::set<uint32_t> match) {
    IvfSearchRequest r;
    r.merged = &merged;
    r.column_structure = c.schema.vectors[0].ivf;
    r.column = "v";
    r.query = q;
    r.limit = 1000;
    r.cache = &c.ivf_search;
    r.write_generation = 1;
    r.matches = [match](uint32_t slot) { return match.count(slot) != 0; };
    return r;
  };
  CollectionIvfSource src(c, "v");
  struct Case {
    std::set<uint32_t> match;
    Names want;
  } cases[] = {
      // The nearest list (c, e, gone: three entries) holds no match: the
      // next lists are probed, nearest first, until three matches are held
      // or the lists run out. Non-matching documents are not proposed.
      {{1, 3}, {"b@1", "d@3"}},
      {{2}, {"c@2"}},
      // Three matches in the nearest two lists: the third is not probed.
      {{2, 5, 1, 3}, {"c@2", "e@5", "b@1"}},
  };
  for (const Case& k : cases) {
    auto r = ivf_candidate_docs(request(k.match), src);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->exact);
    EXPECT_EQ(names(c, *r), k.want);
  }
  // When the matching documents are few against what the search would
  // propose, they are proposed as they are.
  IvfSearchRequest r = request({1});
  uint64_t asked = 0;
  r.exact_when_few = [&](uint64_t width) -> std::optional<std::vector<uint32_t>> {
    asked = width;
    return std::vector<uint32_t>{1};
  };
  auto few = ivf_candidate_docs(r, src);
  ASSERT_TRUE(few);
  EXPECT_TRUE(few->exact);
  EXPECT_EQ(names(c, *few), (Names{"b@1"}));
  EXPECT_EQ(asked, 3u);  // the nearest list's three entries
}
