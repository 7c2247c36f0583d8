// Queries through a built graph or IVF index while documents are written:
// the per-write upkeep of what queries derive from the index (nodes resolved
// to slots, documents the index does not cover) must give exactly what a
// fresh computation gives.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tesk/engine/collection.h"
#include "tesk/engine/schema/index_ops.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

constexpr uint32_t kL2 = 1;

Doc vdoc(const std::string& id, std::vector<float> v, int cat) {
  Doc d;
  d.id = id;
  d.vectors["v"] = DenseVec(std::move(v));
  d.fields["cat"] = cat;
  return d;
}

std::vector<float> random_vec(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  return {n(rng), n(rng), n(rng), n(rng)};
}

using Ranked = std::vector<std::pair<std::string, double>>;

Ranked run(const Collection& c, const Query& q) {
  Ranked out;
  for (const Doc& d : c.query(q, 10, kL2)) out.emplace_back(d.id, *d.score);
  return out;
}

class IndexWrites : public ::testing::TestWithParam<const char*> {};

TEST_P(IndexWrites, IncrementalUpkeepMatchesAFreshComputation) {
  std::mt19937 rng(11);
  CollectionSchema s;
  s.name = "w";
  s.vectors.push_back({"v", DataType::VectorFp32, 4, std::nullopt});
  s.fields.push_back({"cat", DataType::Int64, false, Json{{"type", 10}, {"built", true}}});
  Collection c(std::move(s));
  c.rebuild_in_memory_indexes();
  std::vector<Doc> batch;
  for (int i = 0; i < 300; ++i) batch.push_back(vdoc("d" + std::to_string(i), random_vec(rng), i % 3));
  c.insert(std::move(batch));
  ASSERT_TRUE(create_index(c, "v", Json::parse(GetParam()), 0).ok());

  std::uniform_int_distribution<int> pick(0, 399);
  for (int step = 0; step < 120; ++step) {
    std::string id = "d" + std::to_string(pick(rng));
    switch (step % 4) {
      case 0: c.insert({vdoc(id, random_vec(rng), step % 3)}); break;  // may duplicate an id
      case 1: c.upsert({vdoc(id, random_vec(rng), step % 3)}); break;
      case 2: c.update({vdoc(id, random_vec(rng), step % 3)}); break;
      case 3: c.remove({id}); break;
    }
    Query q;
    q.field_name = "v";
    std::vector<float> qv = random_vec(rng);
    q.vector = std::vector<double>(qv.begin(), qv.end());
    if (step % 5 == 0) q.filter = std::map<std::string, Json>{{"cat", 1}};
    Ranked kept = run(c, q);
    // A copy starts without derived state and computes it afresh.
    Collection fresh = c;
    ASSERT_EQ(kept, run(fresh, q)) << "step " << step;
    ASSERT_FALSE(kept.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexWrites,
                         ::testing::Values(R"({"type": "hnsw", "m": 4, "metric_type": 1})",
                                           R"({"type": "ivf", "n_list": 4, "metric_type": 1})"));

}  // namespace
