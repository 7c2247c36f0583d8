#include "tesk/engine/storage/dense_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tesk/engine/collection.h"
#include "tesk/engine/index/quantize.h"
#include "tesk/engine/query/query.h"
#include "tesk/engine/schema/schema_ops.h"
#include "tesk/engine/query/scoring.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

constexpr uint32_t kL2 = 1, kIP = 2;
// Enough documents that a scan reads the contiguous rows.
constexpr int kDocs = 3000;

CollectionSchema schema() {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"n", DataType::Int64, true, std::nullopt});
  s.vectors.push_back({"v", DataType::VectorFp32, 0, std::nullopt});
  s.vectors.push_back({"w", DataType::VectorFp32, 0, std::nullopt});
  return s;
}

// Small integer elements: every score is exact, so ties are frequent.
DenseVec vec(int seed, size_t dim = 4) {
  DenseVec v(dim);
  for (size_t k = 0; k < dim; ++k)
    v[k] = static_cast<float>((seed * 37 + static_cast<int>(k) * 11) % 9) - 4.0f;
  return v;
}

Doc make(int i, size_t dim = 4) {
  Doc d;
  d.id = "d" + std::to_string(i);
  d.vectors["v"] = vec(i, dim);
  d.vectors["w"] = vec(i + 1, dim);
  d.fields["n"] = i;
  return d;
}

using Ranked = std::vector<std::pair<std::string, double>>;

// The answer of a scan that reads every document through its own vector:
// a stable ranking by score (NaN last) of the live documents in storage order.
Ranked reference(const Collection& c, const Query& q, uint64_t k, uint32_t metric) {
  std::vector<float> query(q.vector->begin(), q.vector->end());
  Ranked all;
  std::vector<float> scratch;
  c.docs.for_each([&](const Doc& d) {
    const StoredVector* sv = d.vector(q.field_name);
    if (!sv) return;
    auto v = decode_dense_view(*sv, scratch);
    if (!v) return;
    all.emplace_back(d.id, score(query, *v, metric));
  });
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    bool an = std::isnan(a.second), bn = std::isnan(b.second);
    if (an != bn) return bn;
    return !an && a.second > b.second;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

Ranked run(const Collection& c, const Query& q, uint64_t k, uint32_t metric) {
  Ranked out;
  for (const Doc& d : c.query(q, k, metric)) out.emplace_back(d.id, *d.score);
  return out;
}

Query dense(const std::string& column, std::vector<double> v) {
  Query q;
  q.field_name = column;
  q.vector = std::move(v);
  return q;
}

// Every query of a small fixed set agrees with the reference.
void expect_scans_exact(const Collection& c) {
  const Query queries[] = {
      dense("v", {1, -2, 3, 0.5}), dense("v", {0, 0, 1, 0}), dense("w", {2, 1, -1, 1}),
      dense("v", {1, 1}),  // shorter than the stored vectors: rows of 2 never match
  };
  for (const Query& q : queries) {
    for (uint32_t metric : {kIP, kL2}) {
      for (uint64_t k : {1, 10, 200}) {
        SCOPED_TRACE(q.field_name + " k=" + std::to_string(k) +
                     " metric=" + std::to_string(metric));
        ASSERT_EQ(run(c, q, k, metric), reference(c, q, k, metric));
      }
    }
  }
}

Collection filled() {
  Collection c(schema());
  std::vector<Doc> batch;
  for (int i = 0; i < kDocs; ++i) batch.push_back(make(i));
  c.insert(std::move(batch));
  return c;
}

}  // namespace

TEST(DenseRows, FollowEveryKindOfWrite) {
  Collection c = filled();
  expect_scans_exact(c);  // rows built

  // Appends, including a document of another length and one without "v".
  std::vector<Doc> more;
  for (int i = kDocs; i < kDocs + 50; ++i) more.push_back(make(i));
  more.push_back(make(90001, 6));
  Doc bare;
  bare.id = "bare";
  more.push_back(bare);
  c.insert(std::move(more));
  expect_scans_exact(c);

  // In-place changes: upsert replaces, update merges a new vector in.
  Doc up = make(7);
  up.vectors["v"] = DenseVec{4, 4, 4, 4};
  c.upsert({up});
  Doc upd;
  upd.id = "d11";
  upd.vectors["v"] = DenseVec{-4, 4, -4, 4};
  c.update({upd});
  Doc shorter;
  shorter.id = "d12";
  shorter.vectors["v"] = DenseVec{4, 4};
  c.update({shorter});
  expect_scans_exact(c);

  // Tombstones, then enough removals to compact the store.
  c.remove({"d7", "d100"});
  expect_scans_exact(c);
  std::vector<std::string> doomed;
  for (int i = 0; i < 2000; ++i) doomed.push_back("d" + std::to_string(i));
  c.remove(doomed);
  expect_scans_exact(c);

  // Quantization and schema changes rewrite documents in place.
  quantize_field_fp16(c, "w");
  expect_scans_exact(c);
  ASSERT_TRUE(drop_column(c, "v").ok());
  expect_scans_exact(c);
}

TEST(DenseRows, LongLogOfChangesRestarts) {
  Collection c = filled();
  expect_scans_exact(c);
  // More in-place changes than slots: the change log restarts and the rows
  // are rebuilt.
  for (int round = 0; round < 3; ++round) {
    std::vector<Doc> batch;
    for (int i = 0; i < kDocs; ++i) {
      Doc d;
      d.id = "d" + std::to_string(i);
      d.vectors["v"] = vec(i + round + 5);
      batch.push_back(std::move(d));
    }
    c.update(std::move(batch));
    expect_scans_exact(c);
  }
}

TEST(DenseRows, CopiesAreIndependent) {
  Collection a = filled();
  expect_scans_exact(a);
  Collection b = a;
  Doc d = make(3);
  d.vectors["v"] = DenseVec{4, -4, 4, -4};
  b.upsert({d});
  b.insert({make(kDocs + 1)});
  expect_scans_exact(b);
  expect_scans_exact(a);
  EXPECT_NE(run(a, dense("v", {1, -1, 1, -1}), 1, kIP), run(b, dense("v", {1, -1, 1, -1}), 1, kIP));
}

TEST(DenseRows, RowsOfOneStore) {
  Collection c = filled();
  std::vector<Doc> more;  // a second chunk of slots
  for (int i = kDocs; i < 5000; ++i) more.push_back(make(i));
  c.insert(std::move(more));
  auto rows = c.docs.dense_rows().get(c.docs, "v", 4);
  ASSERT_EQ(rows->dim(), 4u);
  EXPECT_EQ(std::vector<float>(rows->row(5), rows->row(5) + 4), vec(5));
  // Unchanged store: the same rows again.
  EXPECT_EQ(c.docs.dense_rows().get(c.docs, "v", 4), rows);
  // No vector of that length.
  EXPECT_EQ(c.docs.dense_rows().get(c.docs, "v", 3)->row(5), nullptr);
  // Rows handed out stay as they were after a write; the next get follows it.
  Doc d = make(5);
  d.vectors["v"] = DenseVec{1, 2, 3, 4};
  c.upsert({d});
  auto after = c.docs.dense_rows().get(c.docs, "v", 4);
  EXPECT_EQ(std::vector<float>(rows->row(5), rows->row(5) + 4), vec(5));
  EXPECT_EQ(std::vector<float>(after->row(5), after->row(5) + 4), (DenseVec{1, 2, 3, 4}));
  EXPECT_NE(after->row(6), rows->row(6));        // the changed chunk was copied
  EXPECT_EQ(after->row(4500), rows->row(4500));  // the other one is shared
}
