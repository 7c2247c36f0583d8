#include <gtest/gtest.h>

#include "tesk/engine/collection.h"
#include "tesk/engine/query/query.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

constexpr uint32_t kIP = 2;
using Ids = std::vector<std::string>;

CollectionSchema schema() {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"g", DataType::String, true, std::nullopt});
  s.vectors.push_back({"a", DataType::VectorFp32, 0, std::nullopt});
  s.vectors.push_back({"b", DataType::VectorFp32, 0, std::nullopt});
  return s;
}

Doc doc(const std::string& id, float a, float b, Json g = nullptr, bool has_g = true) {
  Doc d;
  d.id = id;
  d.vectors["a"] = DenseVec{a};
  d.vectors["b"] = DenseVec{b};
  if (has_g) d.fields["g"] = std::move(g);
  return d;
}

SubQuery sub(const std::string& column, double weight, uint64_t topk, double x = 1.0) {
  SubQuery s;
  s.query.field_name = column;
  s.query.vector = std::vector<double>{x};
  s.weight = weight;
  s.topk = topk;
  return s;
}

Ids ids(const std::vector<Doc>& docs) {
  Ids out;
  for (const Doc& d : docs) out.push_back(d.id);
  return out;
}

}  // namespace

TEST(MultiQuery, ReciprocalRankFusion) {
  Collection c(schema());
  // Column a ranks x, y, z; column b ranks x, z, y.
  c.insert({doc("y", 2, 1), doc("x", 3, 3), doc("z", 1, 2)});
  MultiQuery m;
  m.fusion = "rrf";
  m.queries = {sub("a", 2.0, 10), sub("b", 0.5, 10)};
  m.topk = 10;
  std::vector<Doc> r = multi_query(c, m, kIP);
  ASSERT_EQ(ids(r), (Ids{"x", "y", "z"}));
  EXPECT_DOUBLE_EQ(*r[0].score, 2.0 / 61 + 0.5 / 61);
  EXPECT_DOUBLE_EQ(*r[1].score, 2.0 / 62 + 0.5 / 63);
  EXPECT_DOUBLE_EQ(*r[2].score, 2.0 / 63 + 0.5 / 62);

  m.rank_constant = 0.0;
  m.topk = 1;
  r = multi_query(c, m, kIP);
  ASSERT_EQ(ids(r), (Ids{"x"}));
  EXPECT_DOUBLE_EQ(*r[0].score, 2.5);
}

TEST(MultiQuery, WeightedSumAndNormalisation) {
  Collection c(schema());
  c.insert({doc("p", 1, 4), doc("q", 3, 2), doc("r", 2, 2)});
  MultiQuery m;
  m.fusion = "weighted";
  m.queries = {sub("a", 1.0, 10), sub("b", 1.0, 10)};
  m.topk = 10;
  std::vector<Doc> r = multi_query(c, m, kIP);
  EXPECT_EQ(ids(r), (Ids{"p", "q", "r"}));  // 5, 5, 4: equal totals by id
  EXPECT_EQ(r[0].score, 5.0);

  // minmax per list: a → p 0, q 1, r 0.5; b → p 1, q 0, r 0.
  m.normalization = "minmax";
  r = multi_query(c, m, kIP);
  EXPECT_EQ(ids(r), (Ids{"p", "q", "r"}));
  EXPECT_EQ(r[2].score, 0.5);

  // A list whose scores are all equal normalises to zeros.
  Collection flat(schema());
  flat.insert({doc("u", 1, 7), doc("v", 1, 7)});
  r = multi_query(flat, m, kIP);
  EXPECT_EQ(ids(r), (Ids{"u", "v"}));
  EXPECT_EQ(r[0].score, 0.0);

  // Each sub-query fetches only its own topk; a document found by one list
  // gets that list's contribution alone.
  m.normalization.reset();
  m.queries = {sub("a", 1.0, 1), sub("b", 10.0, 1)};
  r = multi_query(c, m, kIP);
  EXPECT_EQ(ids(r), (Ids{"p", "q"}));
  EXPECT_EQ(r[0].score, 40.0);
  EXPECT_EQ(r[1].score, 3.0);
}

TEST(MultiQuery, EmptyListsAndInheritedFilters) {
  Collection c(schema());
  c.insert({doc("p", 1, 1, "keep"), doc("q", 5, 5, "drop"), doc("r", 2, 2, "keep")});
  MultiQuery m;
  m.topk = 10;
  EXPECT_TRUE(multi_query(c, m, kIP).empty());
  m.queries = {sub("a", 1.0, 10)};
  m.queries[0].query.filter_expr = "g == 'nothing'";
  EXPECT_TRUE(multi_query(c, m, kIP).empty());

  // The request's filters go to sub-queries that have none of their own.
  m.queries = {sub("a", 1.0, 10), sub("b", 1.0, 10)};
  m.queries[1].query.filter_expr = "g == 'drop'";
  m.filter_expr = "g == 'keep'";
  EXPECT_EQ(ids(multi_query(c, m, kIP)), (Ids{"q", "r", "p"}));  // q 5, r 2, p 1
  m.filter_expr.reset();
  m.filter = std::map<std::string, Json>{{"g", "keep"}};
  m.queries[1].query.filter_expr.reset();
  EXPECT_EQ(ids(multi_query(c, m, kIP)), (Ids{"r", "p"}));
}

TEST(MultiQuery, NoGraphMeansNoBudgetCut) {
  // An unindexed collection larger than the sub-query's fetch: the best
  // document sits at the end and must still be found.
  Collection c(schema());
  std::vector<Doc> batch;
  for (int i = 0; i < 50; ++i) batch.push_back(doc("d" + std::to_string(i), float(i), 0));
  c.insert(std::move(batch));
  MultiQuery m;
  m.queries = {sub("a", 1.0, 2)};
  m.topk = 1;
  EXPECT_EQ(ids(multi_query(c, m, kIP)), (Ids{"d49"}));
}

TEST(GroupBy, FetchSize) {
  struct Case {
    uint64_t group_topk, max_groups, want;
  };
  const Case cases[] = {
      {3, 0, 1536}, {1, 2, 256}, {0, 0, 256}, {64, 1, 256}, {65, 1, 260}, {10, 1000, 40000},
      {UINT64_MAX, 2, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_by_fetch(c.group_topk, c.max_groups), c.want) << c.group_topk;
  }
}

TEST(GroupBy, BucketsKeysAndCuts) {
  Collection c(schema());
  c.insert({doc("n5", 9, 0, 5), doc("s5", 8, 0, "5"), doc("null", 7, 0, nullptr),
            doc("missing", 6, 0, nullptr, false), doc("arr", 5, 0, Json::array({1, "x"})),
            doc("n5b", 4, 0, 5), doc("s5c", 3, 0, "5"), doc("t", 2, 0, true),
            doc("n5d", 1, 0, 5.5)});
  GroupByQuery g;
  g.query.field_name = "a";
  g.query.vector = std::vector<double>{1.0};
  g.group_field = "g";
  g.group_topk = 2;
  GroupedDocs r = group_by_query(c, g, kIP);
  std::vector<std::pair<std::string, Ids>> got;
  for (auto& [key, docs] : r) got.emplace_back(key, ids(docs));
  std::vector<std::pair<std::string, Ids>> want = {
      {"5", {"n5", "s5"}},  // the number 5 and the string "5" share a bucket, cut to 2
      {"null", {"null"}},
      {"__null__", {"missing"}},
      {"[1,\"x\"]", {"arr"}},
      {"true", {"t"}},
      {"5.5", {"n5d"}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(r[0].second[0].score, 9.0);

  // max_groups keeps the buckets whose best hit ranks highest.
  g.max_groups = 2;
  g.group_topk = 1;
  r = group_by_query(c, g, kIP);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "5");
  EXPECT_EQ(r[1].first, "null");

  g.query.filter_expr = "g == 'nothing'";
  EXPECT_TRUE(group_by_query(c, g, kIP).empty());
}

TEST(GroupBy, FetchBoundsTheHits) {
  // 300 documents, each its own group; group_topk 1 with max_groups 2 fetches
  // 256, so documents ranked below 256 are never bucketed.
  Collection c(schema());
  std::vector<Doc> batch;
  for (int i = 0; i < 300; ++i) {
    batch.push_back(doc("d" + std::to_string(i), float(300 - i), 0, "g" + std::to_string(i)));
  }
  c.insert(std::move(batch));
  GroupByQuery g;
  g.query.field_name = "a";
  g.query.vector = std::vector<double>{1.0};
  g.group_field = "g";
  g.group_topk = 1;
  g.max_groups = 0;
  EXPECT_EQ(group_by_query(c, g, kIP).size(), 300u);  // fetch 512
  g.max_groups = 1000;
  g.group_topk = 0;
  GroupedDocs r = group_by_query(c, g, kIP);  // fetch 256, empty buckets
  EXPECT_EQ(r.size(), 256u);
  EXPECT_TRUE(r[0].second.empty());
}
