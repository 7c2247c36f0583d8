#include "tesk/engine/storage/column_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage_test_util.h"
#include "tesk/engine/collection.h"
#include "tesk/engine/index/quantize.h"
#include "tesk/engine/query/query.h"
#include "tesk/engine/query/scoring.h"
#include "tesk/engine/schema/schema_ops.h"
#include "tesk/engine/storage/doc_store.h"
#include "tesk/engine/db/snapshot.h"
#include "tesk/model_json.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

constexpr uint32_t kL2 = 1, kIP = 2;
constexpr int kDocs = 3000;

CollectionSchema schema() {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"n", DataType::Int64, true, std::nullopt});
  s.vectors.push_back({"v", DataType::VectorFp32, 4, std::nullopt});
  s.vectors.push_back({"w", DataType::VectorFp32, 4, std::nullopt});
  s.vectors.push_back({"s", DataType::SparseVectorFp32, 0, std::nullopt});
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

Collection filled() {
  Collection c(schema());
  std::vector<Doc> batch;
  for (int i = 0; i < kDocs; ++i) batch.push_back(make(i));
  c.insert(std::move(batch));
  return c;
}

// Every live document whole, in storage order.
std::vector<Doc> whole_docs(const Collection& c) {
  std::vector<Doc> out;
  c.docs.for_each_slot([&](uint32_t slot, const Doc&) { out.push_back(c.docs.materialize(slot)); });
  return out;
}

// One home per vector: a row and a vector held by the document never exist
// together, and a Dense vector of a stored column's dimension is always a row.
void expect_single_home(const Collection& c) {
  c.docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    for (const DenseColumn& col : c.docs.column_store().columns()) {
      const StoredVector* own = d.vector(col.name());
      if (col.present(slot)) {
        EXPECT_EQ(own, nullptr) << d.id << " " << col.name();
      } else if (own) {
        const DenseVec* dv = std::get_if<DenseVec>(own);
        EXPECT_FALSE(dv && dv->size() == col.dim()) << d.id << " " << col.name();
      }
    }
  });
  // No row outlives its document.
  for (const DenseColumn& col : c.docs.column_store().columns()) {
    size_t present = 0;
    for (uint32_t s = 0; s < c.docs.slot_count(); ++s) {
      if (col.present(s)) {
        EXPECT_TRUE(c.docs.is_live(s));
        ++present;
      }
    }
    EXPECT_EQ(present, col.present_count());
  }
}

using Ranked = std::vector<std::pair<std::string, double>>;

// A scan that reads every whole document: a stable ranking by score (NaN
// last) of the live documents in storage order.
Ranked reference(const Collection& c, const Query& q, uint64_t k, uint32_t metric) {
  std::vector<float> query(q.vector->begin(), q.vector->end());
  Ranked all;
  for (const Doc& d : whole_docs(c)) {
    auto v = d.decode_dense_f32(q.field_name);
    if (v) all.emplace_back(d.id, score(query, *v, metric));
  }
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

void expect_scans_exact(const Collection& c) {
  expect_single_home(c);
  const Query queries[] = {
      dense("v", {1, -2, 3, 0.5}), dense("v", {0, 0, 1, 0}), dense("w", {2, 1, -1, 1}),
      dense("v", {1, 1}),  // shorter than the column: the common prefix scores
      dense("x", {1, 1, 1, 1}),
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

}  // namespace

TEST(ColumnStore, ScansFollowEveryKindOfWrite) {
  Collection c = filled();
  ASSERT_EQ(c.docs.rows("v").present_count(), static_cast<size_t>(kDocs));
  EXPECT_TRUE(c.docs.at(0).vectors.empty());  // the rows are the only copy
  expect_scans_exact(c);

  // Appends, including a document of another length, one without "v" and
  // one with a vector under a name that is no column.
  std::vector<Doc> more;
  for (int i = kDocs; i < kDocs + 50; ++i) more.push_back(make(i));
  more.push_back(make(90001, 6));
  Doc bare;
  bare.id = "bare";
  bare.vectors["x"] = vec(3);
  more.push_back(bare);
  c.insert(std::move(more));
  expect_scans_exact(c);

  // Upsert replaces, update merges a new vector in, a shorter one moves to
  // the document, a quantized one too; an upsert back to the right length
  // moves it into the rows again.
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
  Doc quant;
  quant.id = "d13";
  quant.vectors["w"] = DenseInt8{{1, -2, 3, 4}, 0.5f};
  c.update({quant});
  c.upsert({make(90001)});
  expect_scans_exact(c);
  EXPECT_TRUE(c.docs.rows("v").present(c.docs.first_slot("d90001")));

  // Tombstones, then enough removals to compact the store.
  c.remove({"d7", "d100"});
  expect_scans_exact(c);
  std::vector<std::string> doomed;
  for (int i = 0; i < 2000; ++i) doomed.push_back("d" + std::to_string(i));
  c.remove(doomed);
  EXPECT_EQ(c.docs.slot_count(), c.docs.size());  // compacted
  expect_scans_exact(c);

  // Quantization and schema changes move vectors between the homes.
  quantize_field_fp16(c.docs, "w");
  EXPECT_EQ(c.docs.rows("w").present_count(), 0u);
  expect_scans_exact(c);
  ASSERT_TRUE(rename_vector_column(c, "v", "x").ok());
  expect_scans_exact(c);
  ASSERT_TRUE(drop_column(c, "x").ok());
  EXPECT_FALSE(c.docs.rows("x"));
  expect_scans_exact(c);
}

TEST(ColumnStore, WholeDocumentsAndSnapshotBytesUnchanged) {
  // Documents whose vectors take every route: rows, their own map, both.
  std::vector<Doc> in;
  for (int i = 0; i < 40; ++i) {
    Doc d = make(i);
    if (i % 5 == 1) d.vectors["a_orphan"] = vec(i, 3);  // sorts before the columns
    if (i % 5 == 2) d.vectors["v"] = vec(i, 7);         // another length
    if (i % 5 == 3) d.vectors["s"] = SparseVec{{"k", 0.5}};
    if (i % 5 == 4) d.vectors.erase("w");
    if (i % 3 == 0) d.score = i * 0.25;
    d.fields["tag"] = "t" + std::to_string(i % 4);
    in.push_back(d);
  }
  Collection c(schema());
  c.insert(in);
  expect_single_home(c);
  ASSERT_EQ(whole_docs(c).size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    Doc got = c.docs.materialize(static_cast<uint32_t>(i));
    EXPECT_EQ(doc_to_json(got), doc_to_json(in[i])) << i;
    EXPECT_EQ(got.vectors, in[i].vectors) << i;
    // Without vectors: the same document but for them.
    Doc bare = c.docs.materialize(static_cast<uint32_t>(i), false);
    Doc expected = in[i];
    expected.vectors.clear();
    EXPECT_EQ(doc_to_json(bare), doc_to_json(expected)) << i;
  }
  auto first = c.get("d3");
  ASSERT_TRUE(first);
  EXPECT_EQ(doc_to_json(*first), doc_to_json(in[3]));

  // docs.json holds the bytes the documents would write whole.
  std::string expected;
  {
    JsonWriter w(expected, true);
    w.begin_array();
    for (const Doc& d : in) write_doc(w, d);
    w.end_array();
  }
  storage_test::TempDir dir;
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  EXPECT_EQ(storage_test::slurp(dir.file(kDocsFile)), expected);

  // Loading puts the vectors back where they belong.
  auto loaded = load_from_path(dir.path());
  ASSERT_TRUE(loaded.ok());
  expect_single_home(loaded->collection);
  EXPECT_EQ(loaded->collection.docs.rows("v").present_count(), c.docs.rows("v").present_count());
  std::vector<Doc> back = whole_docs(loaded->collection);
  ASSERT_EQ(back.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(doc_to_json(back[i]), doc_to_json(in[i]));
}

TEST(ColumnStore, SchemaChangesMoveVectorsBetweenHomes) {
  Collection c(schema());
  Doc a = make(1);
  a.vectors["z"] = vec(5, 4);  // no column yet
  Doc b = make(2);
  b.vectors["z"] = vec(6, 2);
  c.insert({a, b});
  EXPECT_FALSE(c.docs.rows("z"));

  // A new column takes the vectors of its dimension.
  ASSERT_TRUE(add_vector_column(c, {"z", DataType::VectorFp32, 4, std::nullopt}).ok());
  expect_single_home(c);
  EXPECT_EQ(c.docs.rows("z").present_count(), 1u);
  EXPECT_EQ(c.docs.materialize(0).vectors, a.vectors);

  // Renaming onto a name a document holds a vector under: the moved vector
  // replaces it where there is one, the other document keeps its own.
  Doc holder = make(3);
  holder.vectors.erase("v");
  holder.vectors["v2"] = vec(9, 4);
  Doc shadowed = make(4);
  shadowed.vectors["v2"] = vec(10, 4);
  c.insert({holder, shadowed});
  ASSERT_TRUE(rename_vector_column(c, "v", "v2").ok());
  expect_single_home(c);
  EXPECT_EQ(std::get<DenseVec>(c.get("d3")->vectors.at("v2")), vec(9, 4));
  EXPECT_EQ(std::get<DenseVec>(c.get("d4")->vectors.at("v2")), vec(4, 4));
  EXPECT_FALSE(c.get("d4")->vectors.count("v"));
  EXPECT_EQ(c.docs.rows("v2").present_count(), 4u);

  // A dimension change is refused while vectors of the old one exist.
  EXPECT_FALSE(alter_vector_column(c, "v2", std::nullopt, 3).ok());
  expect_single_home(c);

  // Pruning vectors of no column, with the schema changed behind the
  // store's back: the stale column's rows are pruned and counted too.
  std::vector<Doc> before = whole_docs(c);
  c.schema.vectors.erase(c.schema.vectors.begin());  // "v2" (the renamed one)
  uint64_t removed = prune_orphan_columns(c);
  EXPECT_EQ(removed, 4u);
  expect_single_home(c);
  for (const Doc& d : whole_docs(c)) EXPECT_FALSE(d.vectors.count("v2"));
  EXPECT_EQ(whole_docs(c).size(), before.size());
}

TEST(ColumnStore, CompactionAndSortKeepRowsWithTheirDocuments) {
  Collection c(schema());
  std::vector<Doc> batch;
  for (int i = 0; i < 20; ++i) {
    Doc d = make(i);
    d.id = "k" + std::to_string((i * 7) % 10);  // duplicates, out of order
    batch.push_back(d);
  }
  c.insert(batch);
  // Reference: keep the latest per id, in storage order; then sort by id.
  std::map<std::string, Doc> latest;
  for (const Doc& d : batch) latest.insert_or_assign(d.id, d);
  EXPECT_EQ(compact_keep_latest_by_id(c), 10u);
  sort_docs_by_id(c);
  expect_single_home(c);
  std::vector<Doc> got = whole_docs(c);
  ASSERT_EQ(got.size(), latest.size());
  size_t i = 0;
  for (const auto& [id, d] : latest) {
    EXPECT_EQ(doc_to_json(got[i]), doc_to_json(d)) << id;
    EXPECT_EQ(c.docs.first_slot(id), i);
    ++i;
  }
}

TEST(ColumnStore, CopiesAreIndependent) {
  Collection a = filled();
  Collection b = a;
  Doc d = make(3);
  d.vectors["v"] = DenseVec{4, -4, 4, -4};
  b.upsert({d});
  b.insert({make(kDocs + 1)});
  expect_scans_exact(b);
  expect_scans_exact(a);
  EXPECT_EQ(std::get<DenseVec>(a.get("d3")->vectors.at("v")), vec(3));
}

TEST(ColumnStore, RowsViewAcrossChunks) {
  Collection c(schema());
  std::vector<Doc> batch;
  for (int i = 0; i < 9000; ++i) {
    Doc d = make(i);
    if (i % 1000 == 999) d.vectors.erase("v");
    batch.push_back(d);
  }
  c.insert(std::move(batch));
  DenseRowsView rows = c.docs.rows("v");
  ASSERT_EQ(rows.dim(), 4u);
  EXPECT_EQ(rows.present_count(), 9000u - 9u);
  for (uint32_t s : {0u, 4095u, 4096u, 8191u, 8192u, 8998u}) {
    ASSERT_NE(rows.row(s), nullptr) << s;
    EXPECT_EQ(DenseVec(rows.row(s), rows.row(s) + 4), vec(static_cast<int>(s))) << s;
  }
  EXPECT_EQ(rows.row(999), nullptr);
  EXPECT_EQ(rows.row(9000), nullptr);  // past the last slot
  EXPECT_FALSE(c.docs.rows("s"));      // no fixed dimension: not stored here

  std::vector<float> scratch;
  auto v = c.docs.dense_f32(5000, "w", scratch);
  ASSERT_TRUE(v);
  EXPECT_EQ(DenseVec(v->begin(), v->end()), vec(5001));
  EXPECT_FALSE(c.docs.dense_f32(999, "v", scratch));
}

// The id index against a plain model under random appends and removals,
// with few distinct ids so chains are long and probe runs collide.
TEST(DocStoreIds, MatchesModelUnderChurn) {
  DocStore store;
  std::vector<std::pair<std::string, bool>> model;  // id, live; by slot
  std::mt19937 rng(5);
  for (int step = 0; step < 20000; ++step) {
    std::string id = "i" + std::to_string(rng() % 300);
    if (rng() % 3 != 0) {
      Doc d;
      d.id = id;
      store.append(std::move(d));
      model.emplace_back(id, true);
    } else {
      store.remove_ids({id, id}, nullptr);
      for (auto& [mid, live] : model) {
        if (mid == id) live = false;
      }
      if (store.slot_count() != model.size()) {  // compacted
        std::erase_if(model, [](const auto& e) { return !e.second; });
      }
    }
    if (step % 997 == 0 || step == 19999) {
      ASSERT_EQ(store.slot_count(), model.size());
      for (int k = 0; k < 300; ++k) {
        std::string probe = "i" + std::to_string(k);
        std::vector<uint32_t> want;
        for (uint32_t s = 0; s < model.size(); ++s) {
          if (model[s].second && model[s].first == probe) want.push_back(s);
        }
        std::vector<uint32_t> got;
        for (uint32_t s = store.first_slot(probe); s != DocStore::kNone;
             s = store.next_slot_same_id(s)) {
          got.push_back(s);
        }
        ASSERT_EQ(got, want) << probe << " at step " << step;
        EXPECT_EQ(store.last_slot(probe), want.empty() ? DocStore::kNone : want.back());
      }
    }
  }
}
