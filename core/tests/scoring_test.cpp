/*
 * Pins the query scoring helpers with table-driven cases. score compares two dense float vectors
 * under an integer metric code. sparse_score sums products over the keys that two sparse maps
 * share. normalize_scores rescales, in place and by a named method, either optional scores or
 * document scores. Each row is passed through its function and compared exactly or within float
 * tolerance, and the case name is streamed out so a failing row names itself.
 */
#include "tesk/engine/query/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tesk;
using namespace tesk::engine;

namespace {
// Metric codes are passed to score as plain integers. The cases show that 0, 2, 4 and any
// unrecognised code such as 99 all score as the inner product.
constexpr uint32_t kUndefined = 0, kL2 = 1, kIP = 2, kCosine = 3, kMipsL2 = 4;
using V = std::vector<float>;
}  // namespace

TEST(Score, Metrics) {
  struct Case {
    const char* name;
    V q, d;
    uint32_t metric;
    float want;
  };
  // Worked rows: for l2, {1,2,3} against {1,0,0} differs by 0, 2 and 3, whose squares sum to 13,
  // so the score is -13. For cosine, {3,4}·{4,3} is 24 and the norms multiply to 5*5 = 25.
  const Case cases[] = {
      {"l2 is minus squared distance", {1, 2, 3}, {1, 0, 0}, kL2, -13.0f},
      {"ip", {1, 2, 3}, {4, 5, 6}, kIP, 32.0f},
      {"mipsl2 scores like ip", {1, 2, 3}, {4, 5, 6}, kMipsL2, 32.0f},
      {"undefined scores like ip", {1, 2, 3}, {4, 5, 6}, kUndefined, 32.0f},
      {"unknown code scores like ip", {1, 2}, {3, 4}, 99, 11.0f},
      {"cosine", {3, 4}, {4, 3}, kCosine, 24.0f / 25.0f},
      {"cosine zero query", {0, 0}, {1, 2}, kCosine, 0.0f},
      {"cosine zero doc", {1, 2}, {0, 0}, kCosine, 0.0f},
      {"cosine empty", {}, {1, 2}, kCosine, 0.0f},
      // Shorter prefix for the dot/distance, whole vectors for the norms.
      {"l2 common prefix", {1, 1}, {1, 1, 100}, kL2, 0.0f},
      {"ip common prefix", {2, 3, 7}, {5, 1}, kIP, 13.0f},
      {"cosine whole norms", {1, 0}, {1, 0, 1}, kCosine, 1.0f / std::sqrt(2.0f)},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(score(c.q, c.d, c.metric), c.want) << c.name;
  }
}

TEST(Score, EdgeCases) {
  V v = {0.5f, -1.25f, 3.0f, 7.0f, 1e-3f, 2.0f, 2.0f, 2.0f, 9.0f};
  EXPECT_EQ(score(v, v, kL2), 0.0f);  // -0.0 or 0.0
  EXPECT_NEAR(score(v, v, kCosine), 1.0f, 1e-6f);
  EXPECT_EQ(score(v, v, kIP), score(v, v, kMipsL2));
  V far = v;
  far[0] += 1.0f;
  V farther = v;
  farther[0] += 2.0f;
  // The L2 score is the negated squared distance, so a document one unit away scores -1 and one
  // two units away scores -4, which is lower.
  EXPECT_GT(score(v, far, kL2), score(v, farther, kL2));
  // A zero norm gives exactly 0.0, never NaN.
  V zero(9, 0.0f);
  EXPECT_EQ(score(zero, v, kCosine), 0.0f);
  EXPECT_FALSE(std::isnan(score(v, zero, kCosine)));
}

TEST(SparseScore, SumsMatchingKeysOnly) {
  SparseVec q = {{"a", 2.0}, {"b", 3.0}, {"z", 1.0}};
  SparseVec d = {{"a", 0.5}, {"c", 10.0}, {"z", -4.0}};
  EXPECT_DOUBLE_EQ(sparse_score(q, d), 2.0 * 0.5 + 1.0 * -4.0);
  EXPECT_DOUBLE_EQ(sparse_score(d, q), 0.5 * 2.0 + -4.0 * 1.0);
  // Nothing in common: -0.0.
  double none = sparse_score({{"x", 1.0}}, {{"y", 1.0}});
  EXPECT_EQ(none, 0.0);
  EXPECT_TRUE(std::signbit(none));
  EXPECT_TRUE(std::signbit(sparse_score({}, {})));
  // Keys are whole strings: "ab" does not match "a".
  EXPECT_EQ(sparse_score({{"ab", 1.0}}, {{"a", 1.0}, {"abc", 1.0}}), 0.0);
  // A document much larger than the query goes through lookups; same sum.
  SparseVec big;
  for (int i = 0; i < 200; ++i) big["k" + std::to_string(i)] = i;
  // big maps each key to its index, so k7 adds 2*7 = 14 and k150 adds 1*150 = 150, giving 164.
  // "nope" has no match and adds nothing.
  EXPECT_DOUBLE_EQ(sparse_score({{"k7", 2.0}, {"k150", 1.0}, {"nope", 5.0}}, big), 164.0);
}

TEST(NormalizeScores, Methods) {
  using S = std::vector<std::optional<double>>;
  struct Case {
    const char* method;
    S in;
    S want;
  };
  // The zscore row {1,3} has mean 2 and deviations of ±1. Getting -1 and 1 means dividing by the
  // population standard deviation, which is 1.
  const Case cases[] = {
      {"minmax", {1.0, 3.0, 2.0}, {0.0, 1.0, 0.5}},
      {"minmax", {4.0, 4.0}, {0.0, 0.0}},  // equal scores all become 0
      {"minmax", {std::nullopt, 2.0}, {0.0, 1.0}},  // a missing score is 0
      {"zscore", {1.0, 3.0}, {-1.0, 1.0}},
      {"zscore", {5.0, 5.0, 5.0}, {0.0, 0.0, 0.0}},
      {"none", {1.0, std::nullopt}, {1.0, std::nullopt}},
      {"MinMax", {1.0, 3.0}, {1.0, 3.0}},  // names are exact
      {"minmax", {}, {}},
  };
  for (const Case& c : cases) {
    S s = c.in;
    normalize_scores(s, c.method);
    EXPECT_EQ(s, c.want) << c.method;
  }
  // NaN takes no part in the range.
  S with_nan = {std::nan(""), 1.0, 3.0};
  normalize_scores(with_nan, "minmax");
  EXPECT_TRUE(std::isnan(*with_nan[0]));
  EXPECT_EQ(with_nan[1], 0.0);
  EXPECT_EQ(with_nan[2], 1.0);

  // docs[1] keeps its default score and ends as the range minimum 0, while the 10 becomes 1.
  std::vector<Doc> docs(2);
  docs[0].score = 10.0;
  normalize_scores(docs, "minmax");
  EXPECT_EQ(docs[0].score, 1.0);
  EXPECT_EQ(docs[1].score, 0.0);
}
