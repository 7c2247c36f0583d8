/*
 * Checks how vector and full-text queries over a Collection are planned and answered.
 * merge_query_param lays query parameters over index parameters, compute_scan_plan turns the
 * merged value and the collection size into a limit, an offset and flags, and Collection::query
 * scores, filters and ranks documents under the metric code given as its last argument. The
 * helpers build one schema with fields cat, n and text, a dense column v without a fixed dimension
 * and a sparse column s, plus documents and queries for it. The last test compares filtered top-k
 * answers with a filter-then-sort reference.
 */
#include "tesk/engine/query/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tesk/engine/collection.h"
#include "tesk/engine/stats/stats.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

// Inner product scores grow with similarity; L2 scores are minus the squared distance, as
// RadiusByMetric traces.
constexpr uint32_t kL2 = 1, kIP = 2;

// Dimension 0 leaves v without a fixed dimension, so check_query_vector accepts any length; the
// optional arguments become the index metadata of v and of cat.
CollectionSchema schema_with(std::optional<Json> vector_index = std::nullopt,
                             std::optional<Json> cat_index = std::nullopt) {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"cat", DataType::String, true, std::move(cat_index)});
  s.fields.push_back({"n", DataType::Int64, true, std::nullopt});
  s.fields.push_back({"text", DataType::String, true, std::nullopt});
  s.vectors.push_back({"v", DataType::VectorFp32, 0, std::move(vector_index)});
  s.vectors.push_back({"s", DataType::SparseVectorFp32, 0, std::nullopt});
  return s;
}

// A null cat leaves the field out rather than storing null.
Doc dense_doc(const std::string& id, std::vector<float> v, Json cat = nullptr) {
  Doc d;
  d.id = id;
  d.vectors["v"] = DenseVec(std::move(v));
  if (!cat.is_null()) d.fields["cat"] = std::move(cat);
  return d;
}

Query dense_query(std::vector<double> v, std::optional<Json> param = std::nullopt) {
  Query q;
  q.field_name = "v";
  q.vector = std::move(v);
  q.param = std::move(param);
  return q;
}

std::vector<std::string> ids(const std::vector<Doc>& docs) {
  std::vector<std::string> out;
  for (const Doc& d : docs) out.push_back(d.id);
  return out;
}

std::vector<double> scores(const std::vector<Doc>& docs) {
  std::vector<double> out;
  // A result without a score shows as -12345, so a missing score fails any comparison with real
  // values.
  for (const Doc& d : docs) out.push_back(d.score.value_or(-12345));
  return out;
}

using Ids = std::vector<std::string>;

// n documents "d0".."d{n-1}" with v = [i], so IP against [1] scores i.
Collection numbered(size_t n, std::optional<Json> vector_index = std::nullopt) {
  Collection c(schema_with(std::move(vector_index)));
  std::vector<Doc> batch;
  for (size_t i = 0; i < n; ++i) batch.push_back(dense_doc("d" + std::to_string(i), {float(i)}));
  c.insert(std::move(batch));
  return c;
}

}  // namespace

TEST(MergeQueryParam, Overlay) {
  Json index = {{"type", "hnsw"}, {"ef_construction", 200}, {"m", 16}};
  Json query = {{"ef", 50}, {"m", 4}};
  Json number = 7;

  // Query parameters come first, index parameters second.
  MergedParam both = merge_query_param(&query, &index);
  EXPECT_TRUE(both.is_object());
  EXPECT_EQ(*both.find("m"), 4);  // query keys win
  EXPECT_EQ(*both.find("ef_construction"), 200);
  // find_first returns the value of the first listed key that exists: ef is present, so 50 and not
  // ef_construction's 200.
  EXPECT_EQ(*both.find_first({"ef", "ef_construction"}), 50);
  EXPECT_EQ(both.find("absent"), nullptr);
  // materialize builds one object: the index keys with the query keys laid over them.
  EXPECT_EQ(*both.materialize(),
            (Json{{"type", "hnsw"}, {"ef_construction", 200}, {"m", 4}, {"ef", 50}}));

  // A query parameter that is not an object replaces the index parameter.
  MergedParam scalar = merge_query_param(&number, &index);
  EXPECT_TRUE(scalar.present());
  EXPECT_FALSE(scalar.is_object());
  EXPECT_EQ(scalar.find("type"), nullptr);
  EXPECT_EQ(*scalar.materialize(), 7);

  // With one side absent the other is returned as it is; with both absent nothing is present and
  // materialize yields nullopt.
  EXPECT_EQ(*merge_query_param(nullptr, &index).materialize(), index);
  EXPECT_EQ(*merge_query_param(&query, nullptr).materialize(), query);
  EXPECT_FALSE(merge_query_param(nullptr, nullptr).present());
  EXPECT_EQ(merge_query_param(nullptr, nullptr).materialize(), std::nullopt);
}

TEST(ScanPlan, Budgets) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    Json param;
    uint64_t n;
    uint64_t limit, offset;
    bool is_linear = false, refiner = false, prefetch = false;
  };
  // Columns are name, param, n, expected limit and offset, then is_linear, refiner, prefetch. The
  // limit defaults to n and is at least 1 (an empty collection gives 1); only hnsw types, by name
  // or code 1, narrow it by ef or else ef_construction, and an ef that is present but unusable (a
  // string, a negative) leaves the whole collection instead of falling back; a bool is_linear or
  // is_using_refiner restores n; offsets clamp to n and huge prefetch_lines saturate at n.
  const Case cases[] = {
      {"empty collection", Json::object(), 0, 1, 0},
      {"no type: whole collection", Json::object({{"ef", 5}}), 100, 100, 0},
      {"hnsw ef", {{"type", "hnsw"}, {"ef", 5}}, 100, 5, 0},
      {"hnsw code 1", {{"type", 1}, {"ef_construction", 7}}, 100, 7, 0},
      {"ef beats ef_construction", {{"type", "hnsw"}, {"ef", 3}, {"ef_construction", 7}}, 100, 3,
       0},
      {"wrong-typed ef does not fall through",
       {{"type", "hnsw"}, {"ef", "9"}, {"ef_construction", 7}}, 100, 100, 0},
      {"negative ef", {{"type", "hnsw"}, {"ef", -2}}, 100, 100, 0},
      {"ef capped at n", {{"type", "hnsw"}, {"ef", 500}}, 100, 100, 0},
      {"ef 0 gives 1", {{"type", "hnsw"}, {"ef", 0}}, 100, 1, 0},
      {"ivf ignores ef", {{"type", "ivf"}, {"ef", 5}}, 100, 100, 0},
      {"type hnsw_rabitq ignores ef", {{"type", "hnsw_rabitq"}, {"ef", 5}}, 100, 100, 0},
      {"is_linear", {{"type", "hnsw"}, {"ef", 5}, {"is_linear", true}}, 100, 100, 0, true},
      {"is_linear not bool", {{"type", "hnsw"}, {"ef", 5}, {"is_linear", 1}}, 100, 5, 0},
      {"prefetch lines", {{"type", "hnsw"}, {"ef", 5}, {"prefetch_lines", 2}}, 100, 21, 0, false,
       false, true},
      {"prefetch offset", {{"prefetch_offset", 10}}, 100, 100, 10, false, false, true},
      {"prefetch offset past n", {{"prefetch_offset", 1000}}, 100, 100, 100, false, false, true},
      {"refiner", {{"type", "hnsw"}, {"ef", 5}, {"is_using_refiner", true}}, 100, 100, 0, false,
       true},
      {"refiner on empty", {{"is_using_refiner", true}}, 0, 1, 0, false, true},
      {"prefetch overflow", {{"prefetch_lines", kMax / 4}}, 100, 100, 0, false, false, true},
      {"prefetch overflow refining",
       {{"type", "hnsw"}, {"ef", 5}, {"prefetch_lines", kMax}, {"is_using_refiner", true}}, 100,
       100, 0, false, true, true},
      {"not an object", Json(3), 100, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parameters go in on the query side with no index parameters; Query{} has no filter, so
    // has_filter stays false in every case.
    ScanPlan p = compute_scan_plan(Query{}, c.n, merge_query_param(&c.param, nullptr));
    EXPECT_EQ(p.limit, c.limit);
    EXPECT_EQ(p.offset, c.offset);
    EXPECT_EQ(p.is_linear, c.is_linear);
    EXPECT_EQ(p.is_using_refiner, c.refiner);
    EXPECT_EQ(p.prefetch, c.prefetch);
    EXPECT_FALSE(p.radius.has_value());
    EXPECT_FALSE(p.has_filter);
  }
}

TEST(ScanPlan, RadiusAndFilterFlags) {
  // Any numeric radius, signed or unsigned, becomes a double; a string radius is ignored.
  const Json radii[] = {Json{{"radius", 0.0}}, Json{{"radius", -3}}, Json{{"radius", 2u}}};
  const double want[] = {0.0, -3.0, 2.0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(compute_scan_plan(Query{}, 5, merge_query_param(&radii[i], nullptr)).radius, want[i]);
  }
  Json text_radius = {{"radius", "1"}};
  EXPECT_FALSE(compute_scan_plan(Query{}, 5, merge_query_param(&text_radius, nullptr)).radius);

  Query q;
  // A default MergedParam means no parameters at all.
  EXPECT_FALSE(compute_scan_plan(q, 5, {}).has_filter);
  // An empty equality map and an empty expression do not count as a filter; either one with
  // content does.
  q.filter = std::map<std::string, Json>{};
  q.filter_expr = "";
  EXPECT_FALSE(compute_scan_plan(q, 5, {}).has_filter);
  q.filter_expr = "n > 1";
  EXPECT_TRUE(compute_scan_plan(q, 5, {}).has_filter);
  q.filter_expr.reset();
  q.filter = std::map<std::string, Json>{{"cat", "a"}};
  EXPECT_TRUE(compute_scan_plan(q, 5, {}).has_filter);
}

TEST(Query, RankingTiesAndCuts) {
  Collection c(schema_with());
  // Against [1, 0] with IP, the scores are a 1, b 2, c 1, d 3, e 1.
  c.insert({dense_doc("a", {1, 0}), dense_doc("b", {2, 0}), dense_doc("c", {1, 0}),
            dense_doc("d", {3, 0}), dense_doc("e", {1, 0})});
  Query q = dense_query({1, 0});
  EXPECT_EQ(ids(c.query(q, 10, kIP)), (Ids{"d", "b", "a", "c", "e"}));  // ties in storage order
  EXPECT_EQ(ids(c.query(q, 3, kIP)), (Ids{"d", "b", "a"}));
  EXPECT_TRUE(c.query(q, 0, kIP).empty());
  // Under L2, a, c and e are at distance 0 and score 0, b scores -1 and d -4, so a limit of 4
  // drops d.
  EXPECT_EQ(ids(c.query(q, 4, kL2)), (Ids{"a", "c", "e", "b"}));
  EXPECT_EQ(scores(c.query(q, 2, kL2)), (std::vector<double>{0.0, 0.0}));

  // Results are whole copies with the score set.
  std::vector<Doc> top = c.query(q, 1, kIP);
  EXPECT_EQ(std::get<DenseVec>(top[0].vectors.at("v")), (DenseVec{3, 0}));
  EXPECT_EQ(top[0].score, 3.0);
  // The stored document d keeps no score: only the returned copies are scored.
  EXPECT_FALSE(c.docs.at(3).score.has_value());
}

TEST(Query, NaNScoresRankLast) {
  Collection c(schema_with());
  // The query's second element is NaN: documents of length 2 score NaN,
  // those of length 1 score a number.
  c.insert({dense_doc("nan1", {1, 1}), dense_doc("low", {-5}), dense_doc("nan2", {2, 2}),
            dense_doc("high", {4})});
  // high scores 4 and low -5; the two NaN documents follow in storage order.
  std::vector<Doc> r = c.query(dense_query({1, std::nan("")}), 10, kIP);
  EXPECT_EQ(ids(r), (Ids{"high", "low", "nan1", "nan2"}));
  // With limit 3, a NaN document still fills the last place once the numbers run out.
  EXPECT_EQ(ids(c.query(dense_query({1, std::nan("")}), 3, kIP)), (Ids{"high", "low", "nan1"}));
}

TEST(Query, RadiusByMetric) {
  Collection c(schema_with());
  c.insert({dense_doc("pos", {1, 0}), dense_doc("neg", {-1, 0}), dense_doc("zero", {0, 1}),
            dense_doc("far", {5, 0})});
  // IP scores: pos 1, neg -1, zero 0, far 5; L2 scores: pos 0, neg -4, zero -2, far -16.
  Json zero = {{"radius", 0.0}};
  // IP: radius keeps score >= r, dropping negative inner products.
  EXPECT_EQ(ids(c.query(dense_query({1, 0}, zero), 10, kIP)), (Ids{"far", "pos", "zero"}));
  // L2: scores are never positive, so radius 0 keeps all of them...
  EXPECT_EQ(c.query(dense_query({1, 0}, zero), 10, kL2).size(), 4u);
  // ...and a negative radius keeps score <= r: the documents farther away.
  Json minus_two = {{"radius", -2.0}};
  // Radius -2 keeps scores of at most -2: zero (-2), neg (-4), far (-16), best first.
  EXPECT_EQ(ids(c.query(dense_query({1, 0}, minus_two), 10, kL2)), (Ids{"zero", "neg", "far"}));
}

TEST(Query, QueryVectorLengthMustMatchAFixedDimension) {
  CollectionSchema s = schema_with();
  // With a fixed dimension of 3, every other length, the empty vector included, is an
  // InvalidArgument error naming the field and both sizes.
  s.vectors[0].dimension = 3;
  Collection c(std::move(s));
  EXPECT_TRUE(check_query_vector(c, dense_query({1, 2, 3})).ok());
  for (const std::vector<double>& v : {std::vector<double>{1, 2}, {1, 2, 3, 4}, {}}) {
    Status st = check_query_vector(c, dense_query(v));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(st.error().message,
              "query vector dimension mismatch for field 'v': expected 3, got " +
                  std::to_string(v.size()));
  }
  // No vector, a full-text query, an unknown column, a column without a
  // fixed dimension: nothing to check.
  Query by_id;
  by_id.field_name = "v";
  by_id.id = "a";
  EXPECT_TRUE(check_query_vector(c, by_id).ok());
  Query text = dense_query({});
  text.fts = Fts{"word", std::nullopt};
  EXPECT_TRUE(check_query_vector(c, text).ok());
  Query other = dense_query({1});
  other.field_name = "nope";
  EXPECT_TRUE(check_query_vector(c, other).ok());
  // The same two-element query passes on the default schema, where v has dimension 0.
  EXPECT_TRUE(check_query_vector(Collection(schema_with()), dense_query({1, 2})).ok());
}

TEST(Query, QueryVectorResolution) {
  Collection c(schema_with());
  Doc nov;
  nov.id = "novec";
  Doc sp;
  sp.id = "sp";
  sp.vectors["s"] = SparseVec{{"x", 1.0}};
  sp.vectors["v"] = DenseVec{0, 1};
  Doc sp2;
  sp2.id = "sp2";
  sp2.vectors["s"] = SparseVec{{"x", 3.0}, {"y", 1.0}};
  Doc q8;
  q8.id = "q8";
  q8.vectors["v"] = DenseInt8{{127, 0}, 2.0f};  // decodes to [254, 0]
  // Two documents share id a: the first, [1, 0], is the one looked up by id, while the second, [0,
  // 5], stays an ordinary candidate.
  c.insert({dense_doc("a", {1, 0}), dense_doc("b", {0, 1}), dense_doc("a", {0, 5}), nov, sp, sp2,
            q8});

  Query by_id;
  by_id.field_name = "v";
  by_id.id = "a";  // the first "a": [1, 0]
  // Against [1, 0], q8 scores 254 and the first a 1, while b, the second a and sp score 0, so q8
  // leads.
  EXPECT_EQ(ids(c.query(by_id, 2, kIP)), (Ids{"q8", "a"}));
  by_id.id = "q8";  // a quantized stored vector is decoded
  EXPECT_EQ(c.query(by_id, 1, kIP)[0].score, 254.0 * 254.0);
  by_id.id = "novec";
  // A document without v and an unknown id both give an empty answer, not an error.
  EXPECT_TRUE(c.query(by_id, 10, kIP).empty());
  by_id.id = "missing";
  EXPECT_TRUE(c.query(by_id, 10, kIP).empty());

  // A stored sparse vector makes a sparse query: only sparse documents score.
  Query sparse_by_id;
  sparse_by_id.field_name = "s";
  sparse_by_id.id = "sp";
  std::vector<Doc> r = c.query(sparse_by_id, 10, kIP);
  // Sparse query {x: 1}: sp scores 1 and sp2 3; documents without s are not scored.
  EXPECT_EQ(ids(r), (Ids{"sp2", "sp"}));
  EXPECT_EQ(scores(r), (std::vector<double>{3.0, 1.0}));

  // vector wins over sparse_vector; neither nor id: nothing.
  Query both = dense_query({0, 1});
  both.sparse_vector = std::map<std::string, double>{{"x", 1.0}};
  // The dense vector [0, 1] is used instead of the sparse map: the second a scores 5, ahead of b
  // and sp at 1.
  EXPECT_EQ(c.query(both, 1, kIP)[0].id, "a");  // the second "a", [0, 5]
  Query none;
  none.field_name = "v";
  // With no vector, sparse vector or id there is nothing to score against, so the answer is empty.
  EXPECT_TRUE(c.query(none, 10, kIP).empty());

  // An empty sparse vector is still a sparse query: every sparse doc scores -0.0.
  Query empty_sparse;
  empty_sparse.field_name = "s";
  empty_sparse.sparse_vector = std::map<std::string, double>{};
  // Both sparse documents tie at -0.0 and come in storage order.
  EXPECT_EQ(ids(c.query(empty_sparse, 10, kIP)), (Ids{"sp", "sp2"}));
  // A sparse radius keeps score >= r whatever the metric.
  Query sparse_radius = empty_sparse;
  sparse_radius.sparse_vector = std::map<std::string, double>{{"x", 1.0}};
  sparse_radius.param = Json{{"radius", 2.0}};
  // With {x: 1}, sp scores 1 and sp2 3; radius 2 keeps only sp2, even under kL2.
  EXPECT_EQ(ids(c.query(sparse_radius, 10, kL2)), (Ids{"sp2"}));
}

TEST(Query, IndexColumnWithoutStructureScansEverythingFromTheOffset) {
  // An index declared but never built proposes nothing: the scan examines
  // every document after the offset, whatever the graph budget says.
  Collection c = numbered(100, Json{{"type", "hnsw"}, {"ef_construction", 7}});
  Json ef5 = {{"ef", 5}};
  // Scores equal i, so d99 leads, and all 100 documents come back although ef is 5.
  std::vector<Doc> r = c.query(dense_query({1}, ef5), 100, kIP);
  ASSERT_EQ(r.size(), 100u);
  EXPECT_EQ(r.front().id, "d99");
  EXPECT_EQ(c.query(dense_query({1}), 100, kIP).size(), 100u);
  Json linear = {{"ef", 5}, {"is_linear", true}};
  EXPECT_EQ(c.query(dense_query({1}, linear), 100, kIP).size(), 100u);
  // prefetch_offset 10 skips d0..d9, and prefetch_lines does not shorten the scan either.
  Json window = {{"ef", 5}, {"prefetch_offset", 10}, {"prefetch_lines", 1}};
  r = c.query(dense_query({1}, window), 100, kIP);
  ASSERT_EQ(r.size(), 90u);  // d10 .. d99
  EXPECT_EQ(r.front().id, "d99");
  EXPECT_EQ(r.back().id, "d10");
  // The largest single scan among these queries covered all 100 documents.
  EXPECT_EQ(c.telemetry->ann_candidates_scanned_max.load(), 100u);
}

TEST(Query, FiltersAndInvertedPrefilter) {
  // The answers must be the same whether or not cat carries the index metadata that puts one entry
  // in inverted_indexes.
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    std::optional<Json> idx;
    if (indexed) idx = Json{{"type", 10}, {"built", true}};
    Collection c(schema_with(std::nullopt, idx));
    c.rebuild_in_memory_indexes();
    c.insert({dense_doc("a", {1}, "x"), dense_doc("b", {2}, "y"), dense_doc("c", {3}, "x"),
              dense_doc("d", {4}), dense_doc("e", {5}, "x")});
    // Slots 2 and 4 hold c and e: n becomes 7 on c and 1 on e, and the other documents have no n.
    c.docs.mutable_at(2).fields["n"] = 7;
    c.docs.mutable_at(4).fields["n"] = 1;
    ASSERT_EQ(c.inverted_indexes.size(), indexed ? 1u : 0u);

    Query q = dense_query({1});
    q.filter = std::map<std::string, Json>{{"cat", "x"}};
    // cat x matches a, c and e, which score 1, 3 and 5 against [1].
    EXPECT_EQ(ids(c.query(q, 10, kIP)), (Ids{"e", "c", "a"}));
    // A second condition on a column without an index abandons the
    // pre-filter; both conditions still hold for every result.
    q.filter = std::map<std::string, Json>{{"cat", "x"}, {"n", 7}};
    EXPECT_EQ(ids(c.query(q, 10, kIP)), (Ids{"c"}));
    // Strict equality: 7.0 is not 7.
    q.filter = std::map<std::string, Json>{{"n", 7.0}};
    EXPECT_TRUE(c.query(q, 10, kIP).empty());
    q.filter = std::map<std::string, Json>{{"cat", "x"}};
    q.filter_expr = "n > 0";
    // a has no n, so n > 0 keeps only c (7) and e (1).
    EXPECT_EQ(ids(c.query(q, 10, kIP)), (Ids{"e", "c"}));
    // An expression that does not parse selects nothing.
    q.filter_expr = "n >>> 0";
    EXPECT_TRUE(c.query(q, 10, kIP).empty());
    // A pre-filtered scan starts at the offset; with no structure to
    // search, the graph budget does not cut it short.
    q.filter_expr.reset();
    q.param = Json{{"prefetch_offset", 1}, {"type", "hnsw"}, {"ef", 2}};
    // Offset 1 skips a, the first document, leaving e and c.
    EXPECT_EQ(ids(c.query(q, 10, kIP)), (Ids{"e", "c"}));
    q.filter = std::map<std::string, Json>{{"cat", "nobody"}};
    EXPECT_TRUE(c.query(q, 10, kIP).empty());
  }
}

TEST(Query, WindowSkipsRemovedDocuments) {
  Collection c(schema_with(std::nullopt, Json{{"type", 10}, {"built", true}}));
  c.rebuild_in_memory_indexes();
  std::vector<Doc> batch;
  for (int i = 0; i < 12; ++i) {
    batch.push_back(dense_doc("d" + std::to_string(i), {float(i)}, i % 2 ? "odd" : "even"));
  }
  c.insert(std::move(batch));
  // Removal leaves empty slots, so slot_count exceeds the live count checked next.
  c.remove({"d0", "d3"});  // live: d1 d2 d4 d5 d6 ...
  ASSERT_LT(c.docs.size(), c.docs.slot_count());
  Json window = {{"prefetch_offset", 2}, {"type", "hnsw"}, {"ef", 3}};
  // Offset 2 counts live documents: it skips d1 and d2, not slots 0 and 1, so the scan starts at
  // d4; against [-1], lower i scores higher, giving d4 up to d11.
  EXPECT_EQ(ids(c.query(dense_query({-1}, window), 10, kIP)),
            (Ids{"d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11"}));
  Query q = dense_query({-1}, window);
  q.filter = std::map<std::string, Json>{{"cat", "odd"}};
  // d1 falls before the offset and d3 was removed, so the odd documents left are d5, d7, d9 and
  // d11.
  EXPECT_EQ(ids(c.query(q, 10, kIP)), (Ids{"d5", "d7", "d9", "d11"}));
}

TEST(Query, QuantizedAndMissingVectors) {
  Collection c(schema_with());
  Doc f16;
  f16.id = "f16";
  f16.vectors["v"] = DenseFp16{{0x4000, 0x0000}};  // [2, 0]
  Doc i4;
  i4.id = "i4";
  // dim 2 over one byte: low nibble 3, high nibble 0.
  i4.vectors["v"] = DenseInt4{{0x03}, 1.0f, 2};  // [3, 0]
  Doc sparse;
  sparse.id = "sparse";
  sparse.vectors["v"] = SparseVec{{"x", 1.0}};
  Doc none;
  none.id = "none";
  c.insert({f16, i4, sparse, none, dense_doc("f32", {1, 0})});
  std::vector<Doc> r = c.query(dense_query({1, 0}), 10, kIP);
  // A sparse value in the dense column and a missing vector are both skipped; the other three
  // score 3, 2 and 1 by IP.
  EXPECT_EQ(ids(r), (Ids{"i4", "f16", "f32"}));
  EXPECT_EQ(scores(r), (std::vector<double>{3, 2, 1}));
}

TEST(Query, FullTextScan) {
  Collection c(schema_with());
  auto text_doc = [](const std::string& id, Json text, Json cat = nullptr) {
    Doc d;
    d.id = id;
    d.fields["text"] = std::move(text);
    if (!cat.is_null()) d.fields["cat"] = std::move(cat);
    return d;
  };
  // c's text is the number 42, and e contains no query word.
  c.insert({text_doc("a", "apple pie", "x"), text_doc("b", "apple and cake, apple", "y"),
            text_doc("c", 42), text_doc("d", "cake apple", "x"), text_doc("e", "plain")});
  Query q;
  q.field_name = "text";
  q.fts = Fts{"apple cake", std::nullopt};
  q.vector = std::vector<double>{1.0};  // ignored: the full-text branch answers
  // A score counts the distinct query terms found: b and d hold both apple and cake and score 2
  // though b repeats apple, a holds only apple; storage order puts b before d.
  EXPECT_EQ(ids(c.query(q, 10, kIP)), (Ids{"b", "d", "a"}));
  EXPECT_EQ(scores(c.query(q, 10, kIP)), (std::vector<double>{2, 2, 1}));
  // A minus term drops documents that contain it, so a, with pie, is gone.
  q.fts = Fts{"apple -pie", std::nullopt};
  EXPECT_EQ(ids(c.query(q, 10, kIP)), (Ids{"b", "d"}));
  // Excluded terms alone select nothing.
  q.fts = Fts{"-apple -pie", std::nullopt};
  EXPECT_TRUE(c.query(q, 10, kIP).empty());
  q.fts = Fts{"apple", std::nullopt};
  q.filter_expr = "cat == 'x'";
  // a and d match apple with cat x and tie at 1; storage order puts a first for the limit of 1.
  EXPECT_EQ(ids(c.query(q, 1, kIP)), (Ids{"a"}));
  q.filter_expr.reset();
  q.param = Json{{"prefetch_offset", 2}};
  // prefetch_offset 2 skips a and b; of c, d and e only d contains apple.
  EXPECT_EQ(ids(c.query(q, 10, kIP)), (Ids{"d"}));
  // Empty strings are not a full-text query: the vector answers.
  q.param.reset();
  q.fts = Fts{"", ""};
  q.field_name = "v";
  // The vector branch searches v with [1.0], and no document here has v.
  EXPECT_TRUE(c.query(q, 10, kIP).empty());
}

TEST(Query, Telemetry) {
  // Ten documents with an hnsw index declared but never built, so vector queries scan everything.
  Collection c = numbered(10, Json{{"type", "hnsw"}, {"ef_construction", 4}});
  const QueryTelemetry& t = *c.telemetry;
  (void)c.query(dense_query({1}), 3, kIP);  // no graph: all 10 documents
  Json p = {{"radius", 0.0}, {"is_using_refiner", true}, {"prefetch_lines", 1}};
  Query filtered = dense_query({1}, p);
  filtered.filter_expr = "n > 1";
  (void)c.query(filtered, 3, kIP);  // budget 10
  Query text;
  text.field_name = "text";
  text.fts = Fts{"x", std::nullopt};
  text.param = Json{{"prefetch_offset", 1}};
  (void)c.query(text, 3, kIP);
  Query nothing;
  nothing.field_name = "v";
  (void)c.query(nothing, 3, kIP);

  // All four queries count, the one with nothing to search included; the full-text query also
  // counts once as fts.
  EXPECT_EQ(t.query_count.load(), 4u);
  EXPECT_EQ(t.fts_query_count.load(), 1u);
  // Only the two vector queries take the linear path; without a graph, no query takes the Hnsw
  // path.
  EXPECT_EQ(t.query_count_of(QueryPath::Linear), 2u);
  EXPECT_EQ(t.query_count_of(QueryPath::Hnsw), 0u);
  EXPECT_EQ(t.ann_queries_with_filter_count.load(), 1u);
  EXPECT_EQ(t.ann_queries_with_radius_count.load(), 1u);
  EXPECT_EQ(t.ann_queries_with_refiner_count.load(), 1u);
  // Two queries carry prefetch parameters: prefetch_lines on the filtered one and prefetch_offset
  // on the full-text one.
  EXPECT_EQ(t.ann_prefetch_query_count.load(), 2u);
  // The two vector queries scanned all 10 documents each: 20 in total, 10 at most.
  EXPECT_EQ(t.ann_candidates_scanned_total.load(), 20u);
  EXPECT_EQ(t.ann_candidates_scanned_max.load(), 10u);
  EXPECT_EQ(window_stats(t.window_of(QueryPath::Linear)), (WindowStats{2, 10, 10}));
}

// The scan refuses candidates on their score before it evaluates the filter;
// the answer must be that of filtering every candidate first: a stable
// ranking of the matching documents, ties in storage order, NaN last.
TEST(Query, FilteredTopKMatchesFilterThenRank) {
  Collection c(schema_with());
  std::vector<Doc> batch;
  for (int i = 0; i < 300; ++i) {
    // Few distinct values, so ties are common; every 17th document has a
    // NaN component and scores NaN.
    float x = static_cast<float>((i * 7919) % 13) - 6.0f;
    std::vector<float> v{x, i % 17 == 0 ? std::nanf("") : 0.0f};
    Doc d = dense_doc("d" + std::to_string(i), v, i % 3 == 0 ? "x" : "y");
    // n cycles over 0 to 10.
    d.fields["n"] = (i * 31) % 11;
    batch.push_back(std::move(d));
  }
  c.insert(std::move(batch));

  struct Case {
    std::optional<std::string> expr;
    std::optional<std::map<std::string, Json>> eq;
  };
  const Case cases[] = {
      {"n < 4", std::nullopt},
      {std::nullopt, std::map<std::string, Json>{{"cat", "x"}}},
      {"n >= 9", std::map<std::string, Json>{{"cat", "y"}}},
      {"n > 100", std::nullopt},
  };
  for (const Case& cs : cases) {
    Query q = dense_query({1, 1});
    q.filter_expr = cs.expr;
    q.filter = cs.eq;
    // Reference: filter first, then a stable ranking.
    std::vector<std::pair<double, std::string>> ref;
    for (int i = 0; i < 300; ++i) {
      const Doc& d = c.docs.at(static_cast<uint32_t>(i));
      int64_t n = d.fields.at("n").get<int64_t>();
      bool ok = true;
      if (cs.expr == "n < 4") ok = n < 4;
      if (cs.expr == "n >= 9") ok = n >= 9;
      if (cs.expr == "n > 100") ok = false;
      if (cs.eq) ok = ok && d.fields.at("cat") == cs.eq->at("cat");
      if (!ok) continue;
      const DenseVec& v = std::get<DenseVec>(d.vectors.at("v"));
      // The reference score is the inner product with [1, 1], v[0] + v[1], and is NaN for every
      // 17th document.
      ref.emplace_back(static_cast<double>(v[0]) + static_cast<double>(v[1]), d.id);
    }
    // NaN sorts after any number, higher scores first otherwise; stable_sort keeps storage order
    // among equal scores and among NaNs.
    std::stable_sort(ref.begin(), ref.end(), [](const auto& a, const auto& b) {
      bool an = std::isnan(a.first), bn = std::isnan(b.first);
      if (an != bn) return bn;
      return !an && a.first > b.first;
    });
    // k runs from 0 to the whole collection; when fewer documents match than k, every match is
    // expected.
    for (uint64_t k : {0, 1, 3, 10, 40, 300}) {
      SCOPED_TRACE(k);
      Ids want;
      for (size_t i = 0; i < std::min<size_t>(k, ref.size()); ++i) want.push_back(ref[i].second);
      EXPECT_EQ(ids(c.query(q, k, kIP)), want);
    }
  }
}
