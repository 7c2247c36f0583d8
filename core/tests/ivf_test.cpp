#include "tesk/engine/index/schema_json.h"
#include "tesk/engine/index/ivf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "tesk/engine/collection.h"
#include "tesk/engine/index/ivf_builder.h"
#include "tesk/engine/index/ivf_structure.h"
#include "tesk/engine/schema/index_ops.h"
#include "tesk/engine/simd/simd.h"
#include "tesk/model_json.h"
#include "ivf_reference.h"

using namespace tesk;
using namespace tesk::engine;
using namespace ivf_reference;

namespace {

// ---- helpers ----

// Bit patterns, so that -0.0 vs 0.0 and NaN payloads count as differences.
std::vector<std::vector<uint32_t>> bits(const Vecs& v) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto& row : v) {
    auto& b = out.emplace_back();
    for (float x : row) {
      uint32_t u;
      std::memcpy(&u, &x, 4);
      b.push_back(u);
    }
  }
  return out;
}

std::vector<IvfVectorRef> refs(const std::vector<std::string>& ids, const Vecs& v) {
  std::vector<IvfVectorRef> out;
  for (size_t i = 0; i < v.size(); ++i) out.push_back({ids[i], v[i]});
  return out;
}

std::vector<std::span<const float>> spans(const Vecs& v) {
  return {v.begin(), v.end()};
}

}  // namespace

TEST(IvfBuild, MatchesTheReferenceBitForBit) {
  struct Case {
    size_t n, dim;
    uint64_t n_list, n_iters;
    bool integers;
  };
  // Above 512 vectors the work is split into chunks on the pool.
  const Case cases[] = {
      {40, 3, 4, 0, true},
      {200, 5, 16, 2, true},
      {200, 8, 16, 5, false},
      {1300, 6, 12, 3, true},
      {1300, 16, 30, 2, false},
      {9, 2, 20, 1, true},
      // Many rounds: most vectors settle, and the later rounds skip their
      // distance searches; integer data keeps exact ties in play.
      {2000, 8, 20, 12, true},
      {2000, 24, 40, 15, false},
      {600, 3, 64, 20, true},
      // Wide vectors and more than three groups of sixteen centroids: the
      // blocked estimates with their padding rows.
      {1500, 128, 70, 4, false},
      {1200, 64, 100, 3, true},
  };
  uint32_t seed = 1;
  for (const Case& k : cases) {
    Vecs data = clustered_data(k.n, k.dim, seed++, k.integers);
    std::vector<std::string> ids = make_ids(k.n);
    Vecs want = ref_centroids(data, k.n_list, k.n_iters);
    for (IvfThreads t : {IvfThreads::OneThread, IvfThreads::Pool}) {
      auto got = build_ivf_coarse_centroids(refs(ids, data), "v", k.n_list, k.n_iters, t);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(bits(got->to_vectors()), bits(want)) << "n=" << k.n << " n_list=" << k.n_list;
      auto postings = build_ivf_postings(refs(ids, data), *got, t);
      ASSERT_TRUE(postings.ok());
      EXPECT_EQ(*postings, ref_postings(ids, data, want));
    }
  }
}

TEST(IvfBuild, SeedingAndRecomputeMatchTheReference) {
  for (uint32_t seed = 10; seed < 14; ++seed) {
    Vecs data = clustered_data(700, 4, seed, true);
    for (size_t k : {1u, 2u, 9u, 64u}) {
      FloatRows a = choose_diverse_dense_seeds(spans(data), k, IvfThreads::OneThread);
      FloatRows b = choose_diverse_dense_seeds(spans(data), k, IvfThreads::Pool);
      Vecs want = ref_seeds(data, k);
      EXPECT_EQ(bits(a.to_vectors()), bits(want));
      EXPECT_EQ(bits(b.to_vectors()), bits(want));
    }
    // Query-time recompute: clusters of ids through an id map, a cluster
    // with an unknown id, an empty cluster.
    Vecs seeds = ref_seeds(data, 5);
    std::vector<std::vector<uint32_t>> members(5);
    std::vector<std::vector<std::string>> id_clusters(5);
    std::vector<std::pair<std::string, std::vector<float>>> pairs;
    for (size_t i = 0; i < data.size(); ++i) {
      size_t c = ref_nearest(data[i], seeds);
      if (c == 4) continue;  // cluster 4 stays empty
      members[c].push_back(static_cast<uint32_t>(i));
      id_clusters[c].push_back("d" + std::to_string(i));
      pairs.emplace_back("d" + std::to_string(i), data[i]);
    }
    FloatRows got = recompute_centroids(members, spans(data), FloatRows::from_vectors(seeds));
    EXPECT_EQ(bits(got.to_vectors()), bits(ref_recompute(id_clusters, pairs, seeds)));
  }
}

TEST(IvfBuild, EdgeCases) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  // More lists than vectors: one centroid per vector, equal to it.
  Vecs three = {{0, 0}, {4, 0}, {0, 4}};
  auto c = build_ivf_coarse_centroids(refs(ids, three), "v", 5, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->to_vectors(), three);

  // Identical vectors: the second seed is still chosen (all distances 0, the
  // earliest unchosen wins); every vector joins centroid 0, cluster 1 is
  // empty and keeps its seed.
  Vecs same = {{1, 2}, {1, 2}, {1, 2}};
  FloatRows seeds = choose_diverse_dense_seeds(spans(same), 2);
  ASSERT_EQ(seeds.size(), 2u);
  c = build_ivf_coarse_centroids(refs(ids, same), "v", 2, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->to_vectors(), (Vecs{{1, 2}, {1, 2}}));
  auto p = build_ivf_postings(refs(ids, same), *c);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {}}));

  // n_list 1: one centroid, the mean after the rounds.
  c = build_ivf_coarse_centroids(refs(ids, three), "v", 1, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->to_vectors(), (Vecs{{4.0f / 3, 4.0f / 3}}));

  // n_iters 0 runs three rounds, 1 runs one.
  Vecs data = clustered_data(300, 4, 7, false);
  std::vector<std::string> many = make_ids(300);
  FloatRows s = choose_diverse_dense_seeds(spans(data), 8);
  EXPECT_EQ(build_ivf_coarse_centroids(refs(many, data), "v", 8, 0).value(),
            run_kmeans_rounds(spans(data), s, 3));
  EXPECT_EQ(build_ivf_coarse_centroids(refs(many, data), "v", 8, 1).value(),
            run_kmeans_rounds(spans(data), s, 1));
  EXPECT_NE(run_kmeans_rounds(spans(data), s, 1), run_kmeans_rounds(spans(data), s, 3));

  // Postings leave out vectors of another length than the first centroid.
  Vecs mixed = {{0, 0}, {1, 1, 1}, {5, 5}};
  p = build_ivf_postings(refs(ids, mixed), FloatRows::from_vectors({{0, 0}, {5, 5}}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (std::vector<std::vector<std::string>>{{"a"}, {"c"}}));

  // nearest: first of equals, 0 without centroids.
  std::vector<float> mid = {1, 0};
  EXPECT_EQ(nearest_centroid_idx(mid, FloatRows::from_vectors({{0, 0}, {2, 0}})), 0u);
  EXPECT_EQ(nearest_centroid_idx(mid, FloatRows{}), 0u);
}

TEST(IvfBuild, NaNDistancesAreIgnoredBySeeding) {
  // Vector 1 is at NaN distance from every seed, so its nearest-seed
  // distance stays +inf and it is chosen next, ahead of the far vector 2.
  float nan = std::numeric_limits<float>::quiet_NaN();
  Vecs v = {{0, 0}, {nan, 0}, {100, 0}, {1, 0}};
  EXPECT_EQ(bits(choose_diverse_dense_seeds(spans(v), 3).to_vectors()), bits(ref_seeds(v, 3)));
  FloatRows s = choose_diverse_dense_seeds(spans(v), 3);
  EXPECT_TRUE(std::isnan(s.row(1)[0]));
  EXPECT_EQ(s.row(2)[0], 100.0f);
}

TEST(IvfBuild, Errors) {
  struct Case {
    std::vector<IvfVectorRef> training;
    uint64_t n_list;
    const char* message;
  };
  std::vector<float> x = {1, 2};
  const Case cases[] = {
      {{}, 0, "ivf n_list must be > 0"},  // n_list is checked first
      {{{"a", x}}, 0, "ivf n_list must be > 0"},
      {{}, 4, "no dense vectors found for field: emb"},
  };
  for (const Case& k : cases) {
    auto r = build_ivf_coarse_centroids(k.training, "emb", k.n_list, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message, k.message);
  }
  auto p = build_ivf_postings({{"a", x}}, FloatRows{});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message, "ivf centroids must not be empty");
}

namespace {

Collection vector_collection(const Vecs& data, uint32_t dim) {
  CollectionSchema s;
  s.name = "c";
  s.vectors.push_back({"v", DataType::VectorFp32, dim, std::nullopt});
  Collection c(std::move(s));
  std::vector<Doc> docs;
  for (size_t i = 0; i < data.size(); ++i) {
    Doc d;
    d.id = "d" + std::to_string(i);
    d.vectors["v"] = DenseVec(data[i]);
    docs.push_back(std::move(d));
  }
  Doc none;
  none.id = "none";
  docs.push_back(none);
  c.insert(std::move(docs));
  return c;
}

Json column_meta(const Collection& c) {
  return *c.schema.vectors[0].index_param_json();
}

Json postings_to_json(const std::vector<std::vector<std::string>>& postings) {
  Json out = Json::array();
  for (const auto& list : postings) out.push_back(Json(list));
  return out;
}

}  // namespace

TEST(IvfBuilder, CreateIndexStoresCentroidsAndPostingsDeterministically) {
  Vecs data = clustered_data(600, 8, 3, false);
  std::string schema_text[2];
  for (int run = 0; run < 2; ++run) {
    Collection c = vector_collection(data, 8);
    Json meta = Json::object({{"type", 2}, {"n_list", 12}, {"n_iters", 2}, {"metric_type", 2}});
    ASSERT_TRUE(create_index(c, "v", meta, 1).ok());
    Json m = column_meta(c);
    ASSERT_EQ(m["coarse_centroids"].size(), 12u);
    ASSERT_EQ(m["postings"].size(), 12u);
    size_t total = 0;
    for (const Json& l : m["postings"]) total += l.size();
    EXPECT_EQ(total, data.size());  // "none" has no vector
    // The stored arrays are exactly what the clustering gives.
    std::vector<std::string> ids = make_ids(data.size());
    Vecs want = ref_centroids(data, 12, 2);
    auto parsed = parse_centroids(m["coarse_centroids"]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(bits(parsed->to_vectors()), bits(want));
    EXPECT_EQ(m["postings"], postings_to_json(ref_postings(ids, data, want)));
    CollectionStats st = c.stats();
    EXPECT_EQ(st.ivf_centroid_count, 12u);
    EXPECT_EQ(st.ivf_posting_count, data.size());
    schema_text[run] = collection_schema_to_json(c.schema);
  }
  EXPECT_EQ(schema_text[0], schema_text[1]);
}

TEST(IvfBuilder, QuantizedColumnTrainsOnDecodedVectorsButPostsNothing) {
  Vecs data = clustered_data(100, 4, 5, true);
  Collection c = vector_collection(data, 4);
  ASSERT_TRUE(
      create_index(c, "v", Json::object({{"type", "ivf"}, {"n_list", 4}, {"quantize_type", 2}}), 1)
          .ok());
  OptimizeFlags flags;
  flags.rebuild_ann_metadata = true;
  ASSERT_TRUE(optimize(c, flags).ok());
  Json m = column_meta(c);
  EXPECT_EQ(m["coarse_centroids"].size(), 4u);
  EXPECT_EQ(m["postings"], Json::parse("[[],[],[],[]]"));
  // Trained on the INT8-decoded values.
  IvfColumnVectors cv = collect_ivf_vectors(c.docs, "v");
  EXPECT_EQ(cv.training.size(), data.size());
  EXPECT_TRUE(cv.plain.empty());
  std::vector<IvfVectorRef> tr = cv.training;
  auto want = build_ivf_coarse_centroids(tr, "v", 4, 0);
  EXPECT_EQ(parse_centroids(m["coarse_centroids"]), want.value());
  // The statistics follow the rebuilt metadata, not a cached earlier one.
  EXPECT_EQ(c.stats().ivf_posting_count, 0u);
}

TEST(IvfStructure, AbsorbsListsThatParseAndWritesThemBackAsRead) {
  struct Case {
    const char* meta;
    bool absorbed;
    uint64_t centroids, entries;  // the statistics' counts of arrays left in the JSON
  };
  const Case cases[] = {
      // Integers and doubles a float does not hold are written back verbatim.
      {R"({"coarse_centroids":[[0,0],[1,1]],"postings":[["a"],["b","c"]],"type":2})", true, 0, 0},
      {R"({"coarse_centroids":[[0.1,2.5]],"postings":[["a","a"]],"type":2})", true, 0, 0},
      {R"({"coarse_centroids":[[0.5,-0.0]],"postings":[[]],"type":2})", true, 0, 0},
      // Numbers are not ids: left in the metadata, counted from the JSON.
      {R"({"coarse_centroids":[[0],[1]],"postings":[[1,2],[],[3]]})", false, 2, 3},
      {R"({"coarse_centroids":"x","postings":[["a"],7]})", false, 0, 1},
      {R"({"coarse_centroids":[[0,"x"]],"postings":[["a"]]})", false, 1, 1},
      // Beyond the 32-bit range: it would be written back as null.
      {R"({"coarse_centroids":[[0,1e39]],"postings":[["a"]]})", false, 1, 1},
      {R"({"postings":[["a"]]})", false, 0, 1},
  };
  for (const Case& k : cases) {
    VectorSchema v{"v", DataType::VectorFp32, 2, Json::parse(k.meta)};
    std::string before = collection_schema_to_json(CollectionSchema{"c", {}, {v}});
    absorb_ivf_lists(v);
    EXPECT_EQ(static_cast<bool>(v.ivf), k.absorbed) << k.meta;
    EXPECT_EQ(v.index_param->contains("postings"), !k.absorbed) << k.meta;
    EXPECT_EQ(*v.index_param_json(), Json::parse(k.meta)) << k.meta;
    EXPECT_EQ(collection_schema_to_json(CollectionSchema{"c", {}, {v}}), before) << k.meta;
    IvfCounts counts = ivf_counts_of(*v.index_param);
    EXPECT_EQ(counts.centroids, k.centroids) << k.meta;
    EXPECT_EQ(counts.posting_entries, k.entries) << k.meta;
  }
}
