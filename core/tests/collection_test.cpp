/*
 * Tests Collection writes against its document store: duplicate ids on insert, upsert and update
 * rules, undoing an insert, read-only mode, vector validation, inverted index upkeep, log replay,
 * and removal with compaction. The helpers build documents with an optional x field and list ids
 * in storage order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tesk/engine/collection.h"

using namespace tesk;
using tesk::engine::Collection;
using tesk::engine::WalRecord;

namespace {

// A null x leaves the document without an x field, so tests that need an explicit null set it by
// hand.
Doc doc(const std::string& id, Json x = nullptr) {
  Doc d;
  d.id = id;
  if (!x.is_null()) d.fields["x"] = std::move(x);
  return d;
}

std::vector<std::string> ids(const Collection& c) {
  std::vector<std::string> out;
  c.docs.for_each([&](const Doc& d) { out.push_back(d.id); });
  return out;
}

// Field x carries an index description object; vector v has dimension 4, which the dimension
// checks below expect.
CollectionSchema schema_with_index() {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"x", DataType::Int64, true,
                      Json::object({{"type", 10}, {"built", true}})});
  s.vectors.push_back({"v", DataType::VectorFp32, 4, std::nullopt});
  return s;
}

}  // namespace

// Insert keeps duplicate ids in order and get returns the first; upsert replaces only the first
// slot, so slot 2 keeps x = 3; remove drops every slot of an id and ignores ids that are absent.
TEST(Collection, DuplicatesFirstWinsDeleteRemovesAll) {
  Collection c(CollectionSchema{});
  c.insert({doc("a", 1), doc("b", 2), doc("a", 3)});
  EXPECT_EQ(ids(c), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(c.get("a")->fields["x"], 1);
  c.upsert({doc("a", 9)});
  EXPECT_EQ(c.docs.at(0).fields.at("x"), 9);
  EXPECT_EQ(c.docs.at(2).fields.at("x"), 3);
  c.remove({"a", "zzz"});
  EXPECT_EQ(ids(c), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(c.get("a").has_value());
}

// A failed sync takes back an insert that was applied before it: the store
// must read as if the insert never happened, id chains included.
TEST(Collection, UndoInsertLeavesTheStoreAsBefore) {
  CollectionSchema s;
  s.name = "c";
  s.vectors.push_back({"v", DataType::VectorFp32, 2, std::nullopt});
  Collection c(s);
  // insert_undoable holds for a plain collection but not once an inverted index is built, so the
  // undo is checked on c only.
  ASSERT_TRUE(c.insert_undoable());
  Collection indexed(schema_with_index());
  indexed.build_inverted_index("x", false);
  EXPECT_FALSE(indexed.insert_undoable());
  auto vdoc = [](const std::string& id, float x) {
    Doc d = doc(id, static_cast<int64_t>(x));
    d.vectors["v"] = DenseVec{x, -x};
    return d;
  };
  c.insert({vdoc("a", 1), vdoc("b", 2), vdoc("a", 3)});
  const uint64_t before = c.docs.version();
  c.insert({vdoc("c", 4), vdoc("a", 5), vdoc("c", 6), vdoc("d", 7)});
  // After undo_insert(3) the store holds just the 3 slots from before the second insert, while the
  // version still moves forward rather than going back to its old value.
  c.undo_insert(3);
  EXPECT_NE(c.docs.version(), before);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(c.docs.slot_count(), 3u);
  EXPECT_EQ(c.docs.distinct_ids(), 2u);
  // The id chains are rebuilt too: "c" is gone, "a" runs 0 then 2, and no row for slot 3 remains
  // in column v.
  EXPECT_EQ(c.docs.first_slot("c"), engine::DocStore::kNone);
  EXPECT_EQ(c.docs.first_slot("a"), 0u);
  EXPECT_EQ(c.docs.next_slot_same_id(0), 2u);
  EXPECT_EQ(c.docs.next_slot_same_id(2), engine::DocStore::kNone);
  EXPECT_EQ(c.docs.rows("v").present(3), false);
  // Later writes build on the restored store.
  c.insert({vdoc("c", 8), vdoc("a", 9)});
  EXPECT_EQ(c.get("c")->dense_vec("v")->at(0), 8.0f);
  EXPECT_EQ(c.docs.last_slot("a"), 4u);
  c.remove({"a"});
  EXPECT_EQ(ids(c), (std::vector<std::string>{"b", "c"}));
}

TEST(Collection, UpsertBatchLastWinsAndUpdateMerges) {
  Collection c(CollectionSchema{});
  // Within one upsert batch the last document for an id wins and only one slot remains.
  c.upsert({doc("a", 1), doc("a", 2)});
  ASSERT_EQ(c.docs.size(), 1u);
  EXPECT_EQ(c.get("a")->fields["x"], 2);

  Doc full = doc("b", 1);
  full.fields["y"] = 2;
  full.score = 0.5;
  c.insert({full});
  // Update merges the given fields into the stored document, keeping y and score; an id that is
  // absent, like "nope", is not inserted, so the size stays 2.
  c.update({doc("b", 5), doc("nope", 1)});
  auto b = c.get("b");
  EXPECT_EQ(b->fields["x"], 5);
  EXPECT_EQ(b->fields["y"], 2);
  EXPECT_EQ(b->score, 0.5);
  EXPECT_EQ(c.docs.size(), 2u);
  Doc null_update = doc("b");
  null_update.fields["y"] = nullptr;
  // An explicit null in an update replaces the value instead of removing the field.
  c.update({null_update});
  EXPECT_TRUE(c.get("b")->fields.at("y").is_null());
}

TEST(Collection, ReadOnlyIgnoresWrites) {
  Collection c(schema_with_index());
  c.insert({doc("a", 1)});
  c.rebuild_in_memory_indexes();
  // read_only is set after the index is built; each later write leaves documents and index as they
  // were.
  c.option.read_only = true;
  c.insert({doc("b", 1)});
  c.upsert({doc("a", 2)});
  c.update({doc("a", 3)});
  c.remove({"a"});
  EXPECT_EQ(ids(c), (std::vector<std::string>{"a"}));
  EXPECT_EQ(c.get("a")->fields["x"], 1);
  EXPECT_EQ(c.inverted_indexes.at("x").lookup_eq(1), (std::vector<std::string>{"a"}));
}

TEST(Collection, ValidateDocVectors) {
  Collection c(schema_with_index());
  Doc d = doc("d1");
  d.vectors["v"] = DenseVec{1, 2, 3};
  auto st = c.validate_doc_vectors({d});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidArgument);
  // The message text is checked exactly, with expected dimension before the one given.
  EXPECT_EQ(st.error().message, "vector dimension mismatch for doc 'd1' field 'v': expected 4, got 3");

  Doc sparse = doc("d2");
  sparse.vectors["v"] = SparseVec{{"k", 1.0}};
  // A sparse vector passes under a dense column, and a column of dimension 0 accepts any length.
  EXPECT_TRUE(c.validate_doc_vectors({sparse}).ok());
  Collection open_dim(CollectionSchema{"c", {}, {{"v", DataType::VectorFp32, 0, std::nullopt}}});
  EXPECT_TRUE(open_dim.validate_doc_vectors({d}).ok());

  Doc nan = doc("d3");
  nan.vectors["v"] = DenseVec{1, NAN, 3, 4};
  // The NaN vector has four values, so it gets past the dimension check and fails on the finite
  // check.
  st = c.validate_doc_vectors({nan});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "non-finite vector value for doc 'd3' field 'v'");
  Doc inf_sparse = doc("d4");
  inf_sparse.vectors["s"] = SparseVec{{"k", INFINITY}};
  // A non-finite value is refused even under "s", a name with no column in this schema.
  EXPECT_FALSE(c.validate_doc_vectors({inf_sparse}).ok());
}

TEST(Collection, InvertedIndexFollowsWrites) {
  Collection c(schema_with_index());
  c.insert({doc("a", 1), doc("b", 1)});
  c.rebuild_in_memory_indexes();
  auto& idx = c.inverted_indexes.at("x");
  EXPECT_EQ(idx.lookup_eq(1), (std::vector<std::string>{"a", "b"}));
  // Keys are type-exact: integer 1 and double 1.0 are different keys.
  EXPECT_TRUE(idx.lookup_eq(1.0).empty());
  c.upsert({doc("a", 2)});
  EXPECT_EQ(idx.lookup_eq(1), (std::vector<std::string>{"b"}));
  EXPECT_EQ(idx.lookup_eq(2), (std::vector<std::string>{"a"}));
  c.remove({"b"});
  EXPECT_TRUE(idx.lookup_eq(1).empty());
  c.insert({doc("n", nullptr)});
  Doc n = doc("n");
  n.fields["x"] = nullptr;
  c.upsert({n});
  // Once upsert stores an explicit null for x, lookup_eq(nullptr) finds n.
  EXPECT_EQ(idx.lookup_eq(nullptr), (std::vector<std::string>{"n"}));
}

TEST(Collection, WalReplayOfInsertDoesNotDuplicate) {
  Collection c(CollectionSchema{});
  c.insert({doc("a", 1), doc("b", 2)});
  WalRecord r;
  r.op = WalRecord::Op::Insert;
  r.docs = {doc("a", 1), doc("b", 2)};
  // Replaying an insert whose ids are already present adds no slots, so replaying a log over a
  // state that already holds its inserts leaves it unchanged.
  c.apply_wal_record(r);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"a", "b"}));
  WalRecord del;
  del.op = WalRecord::Op::Delete;
  del.ids = {"a"};
  c.apply_wal_record(del);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"b"}));
}

TEST(Collection, ManyDeletesCompactAndKeepOrder) {
  Collection c(CollectionSchema{});
  std::vector<Doc> batch;
  for (int i = 0; i < 5000; ++i) batch.push_back(doc("d" + std::to_string(i), i));
  batch.push_back(doc("d7", -1));  // duplicate at the end
  c.insert(std::move(batch));
  std::vector<std::string> doomed;
  for (int i = 0; i < 5000; i += 2) doomed.push_back("d" + std::to_string(i));
  // Removing 2500 even ids one call at a time leaves 2501 slots, including the duplicate d7.
  for (const auto& id : doomed) c.remove({id});
  ASSERT_EQ(c.docs.size(), 2501u);
  auto order = ids(c);
  EXPECT_EQ(order.front(), "d1");
  EXPECT_EQ(order[1], "d3");
  EXPECT_EQ(order.back(), "d7");
  // get returns the first d7 (x = 7) while last_slot finds the trailing copy (x = -1); removing d7
  // then drops both, leaving 2499.
  EXPECT_EQ(c.get("d7")->fields["x"], 7);
  EXPECT_EQ(c.docs.at(c.docs.last_slot("d7")).fields.at("x"), -1);
  c.remove({"d7"});
  EXPECT_EQ(c.docs.size(), 2499u);
}
