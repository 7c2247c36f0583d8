/*
 * Checks the index_meta readers that pull typed settings, the index type, the built flag and the
 * metric out of an index's JSON metadata. A value of the wrong type counts as absent, so the
 * caller's default comes back; an unknown metric code is instead an error.
 */
#include <gtest/gtest.h>

#include "tesk/index_meta.h"

using namespace tesk;
using namespace tesk::index_meta;

TEST(IndexMeta, TypedReadersTreatWrongTypesAsAbsent) {
  auto p = json_parse(R"({"m": -3, "max_degree": 32, "alpha": 2, "ef": 1.5, "flag": 1,
                          "ef_construction": 200, "name": 5, "type": "hnsw"})");
  ASSERT_TRUE(p.ok());
  // The first present key decides, even when its type is wrong.
  EXPECT_EQ(read_u64(*p, {"m", "max_degree"}, 16), 16u);
  EXPECT_EQ(read_u64(*p, {"max_degree", "m"}, 16), 32u);
  EXPECT_EQ(read_u64(*p, {"ef", "ef_construction"}, 7), 7u);
  EXPECT_EQ(read_u64(*p, {"nope", "ef_construction"}, 7), 200u);
  EXPECT_EQ(read_f64(*p, {"alpha"}, 1.2), 2.0);
  // 1 is a number, not a bool, so the default false stays.
  EXPECT_EQ(read_bool(*p, {"flag"}, false), false);
  EXPECT_EQ(as_string(find(*p, "name")), nullptr);
  EXPECT_TRUE(type_is(*p, "hnsw", 1));
  EXPECT_FALSE(type_is(*p, "ivf", 2));
  EXPECT_FALSE(is_built(*p));
  EXPECT_EQ(read_u64(Json(nullptr), {"m"}, 16), 16u);
}

TEST(IndexMeta, TypeCodesAndMetric) {
  EXPECT_TRUE(type_is(Json::object({{"type", 10}}), "invert", 10));
  EXPECT_FALSE(type_is(Json::object({{"type", -10}}), "invert", 10));
  EXPECT_EQ(*read_metric_type(Json::object()), MetricType::IP);
  EXPECT_EQ(*read_metric_type(Json::object({{"metric_type", 1}})), MetricType::L2);
  EXPECT_EQ(*read_metric_type(Json::object({{"metric_type", "x"}})), MetricType::IP);
  // An integer outside the known metric codes is refused rather than defaulted.
  auto bad = read_metric_type(Json::object({{"metric_type", 9}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid argument: unsupported MetricType value: 9");
}
