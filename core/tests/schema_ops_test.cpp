/*
 * Tests the schema operations on an in-memory Collection: adding, altering, renaming and dropping
 * field and vector columns and indexes, backfilling missing values, and the maintenance passes
 * that compact, sort and prune documents. Each test builds a collection through make_collection,
 * which fixes the same three columns and rebuilds indexes after insert, then calls one operation.
 * Failure cases take a Snapshot first and check with expect_unchanged that schema, documents and
 * index postings are identical afterwards, so a refused operation must leave no partial change.
 * Successful cases that move indexed values call expect_indexes_consistent, comparing each
 * maintained inverted index with one rebuilt from scratch.
 */
#include "tesk/engine/schema/schema_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace tesk;
using namespace tesk::engine;

namespace {

// The maps are taken by value and moved into the Doc, so callers can pass brace-initialised
// temporaries and omit either map.
Doc doc(const std::string& id, std::map<std::string, Json> fields = {},
        std::map<std::string, StoredVector> vectors = {}) {
  Doc d;
  d.id = id;
  d.fields = std::move(fields);
  d.vectors = std::move(vectors);
  return d;
}

// Returns ids in the order for_each visits documents, duplicates included, which the compaction
// and sort tests compare against exact expected sequences.
std::vector<std::string> ids(const Collection& c) {
  std::vector<std::string> out;
  c.docs.for_each([&](const Doc& d) { out.push_back(d.id); });
  return out;
}

// A collection with scalar columns x (Int64, inverted index), s (String) and a
// 4-d dense vector column v.
Collection make_collection(std::vector<Doc> docs) {
  CollectionSchema s;
  s.name = "c";
  // x is schema.fields[0] and nullable; its index_param gives it the inverted index that tests
  // look up, and DropIndex shows it is the only one the collection holds.
  s.fields.push_back({"x", DataType::Int64, true, Json::object({{"type", 10}, {"built", true}})});
  s.fields.push_back({"s", DataType::String, false, std::nullopt});
  // Dimension 4 is what AlterVectorColumn expects back through value_or(4) when a case passes no
  // dimension.
  s.vectors.push_back({"v", DataType::VectorFp32, 4, Json::object({{"type", 1}})});
  Collection c(std::move(s));
  c.insert(std::move(docs));
  // Indexes are rebuilt after the insert so every collection starts with postings matching its
  // documents before the operation under test runs.
  c.rebuild_in_memory_indexes();
  return c;
}

// value key → sorted distinct ids, without empty postings: the content an
// inverted index must have whatever order it was maintained in.
std::map<std::string, std::set<std::string>> postings(const InvertedIndex& idx) {
  std::map<std::string, std::set<std::string>> out;
  // Keys come from eq_map as stored; the later empty check is what lets an index that kept a key
  // after its last id was removed still compare equal to a fresh build.
  for (const auto& [key, entry] : idx.eq_map) {
    std::vector<std::string> list = entry.ids();
    // A set drops both order and duplicate ids, so only which ids sit under which key is compared.
    if (!list.empty()) out[key].insert(list.begin(), list.end());
  }
  return out;
}

// Every inverted index of the collection equals a fresh build over its
// documents, and the id index finds the first document of every id.
void expect_indexes_consistent(const Collection& c) {
  for (const auto& [name, idx] : c.inverted_indexes) {
    // The fresh build uses the same range_enabled flag, so a mismatch can only come from postings,
    // not from build options.
    auto fresh = InvertedIndex::build(c.docs, name, idx.range_enabled);
    EXPECT_EQ(postings(idx), postings(fresh)) << "index of column " << name;
  }
  std::set<std::string> seen;
  // Before compaction an id can occupy several slots; only its first slot in iteration order is
  // checked, since first_slot must point at the earliest one.
  c.docs.for_each_slot([&](uint32_t slot, const Doc& d) {
    if (seen.insert(d.id).second) {
      EXPECT_EQ(c.docs.first_slot(d.id), slot) << d.id;
    }
  });
}

void expect_error(const Status& st, ErrorKind kind, const std::string& message) {
  // A failing ASSERT returns from this helper only, so kind and message are skipped for an ok
  // status while the calling test goes on.
  ASSERT_FALSE(st.ok()) << "expected: " << message;
  EXPECT_EQ(st.error().kind, kind);
  EXPECT_EQ(st.error().message, message);
}

struct Snapshot {
  CollectionSchema schema;
  std::vector<Doc> docs;
  // Postings per column name, in the same key to id-set form that postings() produces.
  std::map<std::string, std::map<std::string, std::set<std::string>>> indexes;
};

Snapshot snapshot(const Collection& c) {
  // Documents are copied in iteration order, so a later comparison also catches reordering.
  Snapshot s{c.schema, {}, {}};
  c.docs.for_each([&](const Doc& d) { s.docs.push_back(d); });
  for (const auto& [name, idx] : c.inverted_indexes) s.indexes[name] = postings(idx);
  return s;
}

void expect_unchanged(const Snapshot& before, const Collection& c) {
  Snapshot after = snapshot(c);
  EXPECT_EQ(after.schema, before.schema);
  // ASSERT stops here on a size mismatch so the loop below never indexes past the shorter list.
  ASSERT_EQ(after.docs.size(), before.docs.size());
  for (size_t i = 0; i < after.docs.size(); ++i) {
    EXPECT_EQ(after.docs[i].id, before.docs[i].id);
    EXPECT_EQ(after.docs[i].fields, before.docs[i].fields);
    EXPECT_EQ(after.docs[i].vectors, before.docs[i].vectors);
  }
  EXPECT_EQ(after.indexes, before.indexes);
}

}  // namespace

TEST(SchemaOps, AddColumnChecks) {
  struct Case {
    const char* what;
    bool vector;
    std::string name;
    DataType type;
    uint32_t dim;
    ErrorKind kind;
    // When message is empty, kind is never read.
    std::string message;  // empty: succeeds
  };
  // The name checks cover both kinds of column: a field may not reuse a vector's name and the
  // reverse; a sparse vector is the one case where dimension 0 is accepted.
  const Case cases[] = {
      {"field of vector type", false, "y", DataType::VectorFp32, 0, ErrorKind::InvalidArgument,
       "field column data_type must be scalar"},
      {"field named like a vector column", false, "v", DataType::Int64, 0,
       ErrorKind::InvalidArgument, "column already exists: v"},
      {"field named like a field", false, "x", DataType::Int64, 0, ErrorKind::InvalidArgument,
       "column already exists: x"},
      {"vector of scalar type", true, "w", DataType::Int64, 4, ErrorKind::InvalidArgument,
       "vector column data_type must be vector"},
      {"dense vector of dimension 0", true, "w", DataType::VectorFp32, 0,
       ErrorKind::InvalidArgument, "dense vector column dimension must be > 0"},
      {"vector named like a field", true, "s", DataType::VectorFp32, 4, ErrorKind::InvalidArgument,
       "column already exists: s"},
      {"sparse vector of dimension 0", true, "w", DataType::SparseVectorFp32, 0, {}, ""},
      {"dense vector", true, "w", DataType::VectorFp16, 8, {}, ""},
      {"field", false, "y", DataType::ArrayString, 0, {}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Every case gets a fresh collection, so a successful add in one case cannot make a later case
    // fail with an existing name.
    Collection c = make_collection({doc("a", {{"x", 1}})});
    Snapshot before = snapshot(c);
    Status st = tc.vector ? add_vector_column(c, {tc.name, tc.type, tc.dim, std::nullopt})
                          : add_field_column(c, {tc.name, tc.type, true, std::nullopt});
    if (tc.message.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message;
      if (tc.vector) {
        EXPECT_EQ(c.schema.vectors.back().name, tc.name);
        EXPECT_EQ(c.schema.vectors.back().dimension, tc.dim);
      } else {
        EXPECT_EQ(c.schema.fields.back().name, tc.name);
      }
      // A successful add leaves doc "a" exactly as before, so adding a column writes no default
      // value into documents.
      EXPECT_EQ(c.get("a")->fields, before.docs[0].fields);  // documents untouched
    } else {
      expect_error(st, tc.kind, tc.message);
      expect_unchanged(before, c);
    }
  }
}

TEST(SchemaOps, AddFieldKeepsIndexParam) {
  Collection c = make_collection({});
  Json param = Json::object({{"type", 10}});
  ASSERT_TRUE(add_field_column(c, {"y", DataType::Int32, false, param}).ok());
  EXPECT_EQ(c.schema.fields.back().index_param, param);
}

TEST(SchemaOps, BackfillFieldFillsOnlyMissingAndFilesValues) {
  Collection c = make_collection(
      {doc("a", {{"x", nullptr}}), doc("b"), doc("c", {{"x", 7}}), doc("d", {{"s", "t"}})});
  // Only documents without the key get 0, so "a" keeps its null and "c" keeps 7.
  backfill_field_column(c, "x", 0);
  EXPECT_TRUE(c.get("a")->fields.at("x").is_null());
  EXPECT_EQ(c.get("b")->fields.at("x"), 0);
  EXPECT_EQ(c.get("c")->fields.at("x"), 7);
  EXPECT_EQ(c.get("d")->fields.at("x"), 0);
  expect_indexes_consistent(c);
  // The new zeros must also be filed in x's index, listed in document order: b, then d.
  EXPECT_EQ(c.inverted_indexes.at("x").lookup_eq(0), (std::vector<std::string>{"b", "d"}));
}

TEST(SchemaOps, BackfillVector) {
  Collection c = make_collection({doc("a", {}, {{"v", DenseVec{1, 2, 3, 4}}}), doc("b")});
  ASSERT_TRUE(add_vector_column(c, {"w", DataType::SparseVectorFp32, 0, std::nullopt}).ok());
  // Doc "a" already has v, so only "b" receives the backfill value.
  ASSERT_TRUE(backfill_vector_column(c, "v", DenseVec{9, 9, 9, 9}).ok());
  EXPECT_EQ(std::get<DenseVec>(*c.get("a")->vector("v")), (DenseVec{1, 2, 3, 4}));
  EXPECT_EQ(std::get<DenseVec>(*c.get("b")->vector("v")), (DenseVec{9, 9, 9, 9}));

  // A vector that would be stored as null is refused before anything changes.
  Snapshot before = snapshot(c);
  const float inf = std::numeric_limits<float>::infinity();
  // Doc "a" lacks w, so it is the first document that would receive the NaN and is the one named
  // in the error.
  expect_error(backfill_vector_column(c, "w", SparseVec{{"k", std::nan("")}}),
               ErrorKind::InvalidArgument, "non-finite vector value for doc 'a' field 'w'");
  // The error still names doc "a" for column u, which the schema does not contain.
  expect_error(backfill_vector_column(c, "u", DenseVec{1, inf}), ErrorKind::InvalidArgument,
               "non-finite vector value for doc 'a' field 'u'");
  expect_unchanged(before, c);
  // ...but not when no document would receive it.
  EXPECT_TRUE(backfill_vector_column(c, "v", DenseVec{inf}).ok());
  expect_unchanged(before, c);
}

TEST(SchemaOps, AlterFieldTypeCompatibility) {
  struct Case {
    DataType type;
    bool ok;
  };
  // Stored values: 1, 2.5, null, and a document without x.
  const Case cases[] = {
      {DataType::Int64, false},      {DataType::Uint32, false}, {DataType::Double, true},
      {DataType::Float, true},       {DataType::String, false}, {DataType::Bool, false},
      {DataType::ArrayString, true}, {DataType::Binary, true},  {DataType::Undefined, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.type));
    Collection c = make_collection({doc("a", {{"x", 1}}), doc("b", {{"x", 2.5}}),
                                    doc("c", {{"x", nullptr}}), doc("d", {{"s", "no x"}})});
    Snapshot before = snapshot(c);
    // Type and nullability change in one call, so on refusal neither may be applied.
    Status st = alter_field_column(c, "x", tc.type, false);
    if (tc.ok) {
      ASSERT_TRUE(st.ok());
      EXPECT_EQ(c.schema.fields[0].data_type, tc.type);
      EXPECT_FALSE(c.schema.fields[0].nullable);
      // Doc "b" still holds 2.5 even after a change to a type such as Binary, so the schema
      // changes but stored values stay as they are.
      EXPECT_EQ(c.get("b")->fields.at("x"), 2.5);  // values are never converted
    } else {
      // Neither the type nor the nullability changes.
      expect_error(st, ErrorKind::InvalidArgument,
                   "existing doc value incompatible with new type for field: x");
      expect_unchanged(before, c);
    }
  }
}

TEST(SchemaOps, AlterFieldIntegerAndStringAcceptance) {
  struct Case {
    Json value;
    DataType type;
    bool ok;
  };
  // Integers of either sign are accepted for any integer type (-5 into Uint64, 2^63 into Int32); a
  // float such as 3.0 is refused for Int32 and a bool for Int64; integers pass for Double but a
  // numeric string does not; an array is refused for String.
  const Case cases[] = {
      {Json(-5), DataType::Uint64, true},  // sign and range are not checked
      {Json(uint64_t{1} << 63), DataType::Int32, true},
      {Json(3.0), DataType::Int32, false},  // a float, even a whole one
      {Json(true), DataType::Int64, false},
      {Json("1"), DataType::Double, false},
      {Json(7), DataType::Double, true},
      {Json(false), DataType::Bool, true},
      {Json("t"), DataType::String, true},
      {Json::array({1}), DataType::String, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(json_dump(tc.value));
    Collection c = make_collection({doc("a", {{"x", tc.value}})});
    // std::nullopt leaves nullability alone, so only the type check decides the outcome.
    EXPECT_EQ(alter_field_column(c, "x", tc.type, std::nullopt).ok(), tc.ok);
  }
}

TEST(SchemaOps, AlterFieldOtherPaths) {
  Collection c = make_collection({doc("a", {{"x", nullptr}, {"s", 3}})});
  expect_error(alter_field_column(c, "nope", DataType::Int64, true), ErrorKind::NotFound,
               "field column not found: nope");
  // v is a vector column, so the field lookup reports it as not found rather than as the wrong
  // kind.
  expect_error(alter_field_column(c, "v", DataType::Int64, true), ErrorKind::NotFound,
               "field column not found: v");
  Snapshot before = snapshot(c);
  expect_error(alter_field_column(c, "x", DataType::VectorFp32, true), ErrorKind::InvalidArgument,
               "cannot change scalar field to vector type");
  expect_unchanged(before, c);
  // Nullability alone never looks at documents (s holds a number in a String
  // column; x holds null in what becomes a non-nullable column).
  ASSERT_TRUE(alter_field_column(c, "s", std::nullopt, true).ok());
  ASSERT_TRUE(alter_field_column(c, "x", std::nullopt, false).ok());
  // fields[1] is s and fields[0] is x, in the order make_collection adds them.
  EXPECT_TRUE(c.schema.fields[1].nullable);
  EXPECT_FALSE(c.schema.fields[0].nullable);
  EXPECT_EQ(c.schema.fields[1].data_type, DataType::String);
}

TEST(SchemaOps, AlterVectorColumn) {
  // Built as a quantized vector holding four components.
  DenseInt8 q8{{1, 2, 3, 4}, 0.5f};
  struct Case {
    const char* what;
    std::vector<Doc> docs;
    std::optional<DataType> type;
    std::optional<uint32_t> dim;
    std::string message;  // empty: succeeds
  };
  // Dense stored vectors must match the new dimension, but the quantized q8 passes a change from 4
  // to 8; a switch to a sparse type accepts a dense stored vector of any length; with type and
  // failing dimension together, the type stays VectorFp32 as well.
  const std::vector<Case> cases = {
      {"dense length differs",
       {doc("a", {}, {{"v", DenseVec{1, 2, 3, 4}}})},
       std::nullopt,
       8,
       "existing doc vector dimension mismatch for column: v"},
      {"only quantized vectors differ", {doc("a", {}, {{"v", q8}}), doc("b")}, std::nullopt, 8, ""},
      {"sparse stored in dense column",
       {doc("a", {}, {{"v", SparseVec{{"k", 1.0}}}})},
       std::nullopt,
       4,
       "existing doc vector incompatible for column: v"},
      {"dense dimension 0", {}, std::nullopt, 0, "dense vector column dimension must be > 0"},
      {"to scalar type",
       {},
       DataType::Int64,
       std::nullopt,
       "cannot change vector column to scalar type"},
      {"to sparse, dimension judged sparse",
       {doc("a", {}, {{"v", DenseVec{1, 2, 3, 4}}})},
       DataType::SparseVectorFp32,
       8,
       ""},
      {"to sparse with dimension 0", {}, DataType::SparseVectorFp16, 0, ""},
      {"type and a failing dimension",
       {doc("a", {}, {{"v", DenseVec{1, 2, 3, 4}}})},
       DataType::VectorFp16,
       3,
       "existing doc vector dimension mismatch for column: v"},
      {"matching dimension",
       {doc("a", {}, {{"v", DenseVec{1, 2, 3, 4}}})},
       DataType::VectorFp64,
       4,
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Collection c = make_collection(tc.docs);
    Snapshot before = snapshot(c);
    Status st = alter_vector_column(c, "v", tc.type, tc.dim);
    if (tc.message.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message;
      // Unset type and dimension mean no change, so the expected values fall back to the column's
      // original VectorFp32 and 4.
      EXPECT_EQ(c.schema.vectors[0].data_type, tc.type.value_or(DataType::VectorFp32));
      EXPECT_EQ(c.schema.vectors[0].dimension, tc.dim.value_or(4));
    } else {
      // A failed alter leaves both the type and the dimension as they were.
      expect_error(st, ErrorKind::InvalidArgument, tc.message);
      expect_unchanged(before, c);
    }
  }
  Collection c = make_collection({});
  // x is a field column, so the vector lookup does not find it.
  expect_error(alter_vector_column(c, "x", std::nullopt, 4), ErrorKind::NotFound,
               "vector column not found: x");
  // A sparse column takes dimension 0 without a type change.
  ASSERT_TRUE(add_vector_column(c, {"sp", DataType::SparseVectorFp32, 5, std::nullopt}).ok());
  // sp is vectors[1] and already sparse, so dimension 0 is accepted with no type given in the
  // call.
  ASSERT_TRUE(alter_vector_column(c, "sp", std::nullopt, 0).ok());
  EXPECT_EQ(c.schema.vectors[1].dimension, 0u);
}

TEST(SchemaOps, RenameFieldMovesValuesAndIndex) {
  Collection c = make_collection(
      {doc("a", {{"x", 1}}), doc("b", {{"x", 2}, {"y", 9}}), doc("c", {{"y", 5}}), doc("d")});
  ASSERT_TRUE(rename_field_column(c, "x", "y").ok());
  EXPECT_EQ(c.schema.fields[0].name, "y");
  EXPECT_EQ(c.get("a")->fields, (std::map<std::string, Json>{{"y", 1}}));
  // The value moved from x replaces b's own y value of 9.
  EXPECT_EQ(c.get("b")->fields, (std::map<std::string, Json>{{"y", 2}}));  // replaced
  // Doc "c" had no x, so its y of 5 stays.
  EXPECT_EQ(c.get("c")->fields, (std::map<std::string, Json>{{"y", 5}}));  // kept
  EXPECT_TRUE(c.get("d")->fields.empty());
  EXPECT_EQ(c.inverted_indexes.count("x"), 0u);
  ASSERT_EQ(c.inverted_indexes.count("y"), 1u);
  expect_indexes_consistent(c);
  // The index now stored under y also lists c's value 5, which never came from x, matching what a
  // fresh build of y finds.
  EXPECT_EQ(c.inverted_indexes.at("y").lookup_eq(5), (std::vector<std::string>{"c"}));
}

TEST(SchemaOps, RenameFailuresChangeNothing) {
  struct Case {
    const char* what;
    bool vector;
    std::string from, to;
    ErrorKind kind;
    std::string message;
  };
  // The target check comes first: renaming a missing column onto a taken name reports the taken
  // name, not NotFound, and renaming a column to its own name counts as an existing target.
  const Case cases[] = {
      {"field to itself", false, "x", "x", ErrorKind::InvalidArgument,
       "rename target already exists: x"},
      {"field onto a vector column", false, "x", "v", ErrorKind::InvalidArgument,
       "rename target already exists: v"},
      {"missing field onto a taken name", false, "nope", "s", ErrorKind::InvalidArgument,
       "rename target already exists: s"},
      {"missing field", false, "nope", "z", ErrorKind::NotFound, "field column not found: nope"},
      {"vector as a field", false, "v", "z", ErrorKind::NotFound, "field column not found: v"},
      {"vector to itself", true, "v", "v", ErrorKind::InvalidArgument,
       "rename target already exists: v"},
      {"missing vector", true, "x", "z", ErrorKind::NotFound, "vector column not found: x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Collection c = make_collection({doc("a", {{"x", 1}}, {{"v", DenseVec{1, 2, 3, 4}}})});
    Snapshot before = snapshot(c);
    Status st = tc.vector ? rename_vector_column(c, tc.from, tc.to)
                          : rename_field_column(c, tc.from, tc.to);
    expect_error(st, tc.kind, tc.message);
    expect_unchanged(before, c);
  }
}

TEST(SchemaOps, RenameVectorMovesVectors) {
  Collection c = make_collection(
      {doc("a", {{"x", 1}}, {{"v", DenseVec{1, 2, 3, 4}}}), doc("b", {}, {{"w", DenseVec{5}}})});
  ASSERT_TRUE(rename_vector_column(c, "v", "w").ok());
  EXPECT_EQ(c.schema.vectors[0].name, "w");
  // The index parameter moves with the column to its new name.
  EXPECT_EQ(c.schema.vectors[0].index_param, Json::object({{"type", 1}}));
  EXPECT_EQ(std::get<DenseVec>(*c.get("a")->vector("w")), (DenseVec{1, 2, 3, 4}));
  EXPECT_FALSE(c.get("a")->has_vector("v"));
  EXPECT_EQ(std::get<DenseVec>(*c.get("b")->vector("w")), (DenseVec{5}));
  EXPECT_EQ(c.get("a")->fields.at("x"), 1);  // fields untouched
  expect_indexes_consistent(c);
}

TEST(SchemaOps, DropColumn) {
  Collection c = make_collection({doc("a", {{"x", 1}, {"s", "t"}}, {{"v", DenseVec{1, 2, 3, 4}}}),
                                  doc("b", {{"x", 2}}, {{"x", DenseVec{1}}})});
  ASSERT_TRUE(drop_column(c, "x").ok());
  ASSERT_EQ(c.schema.fields.size(), 1u);
  EXPECT_EQ(c.schema.fields[0].name, "s");
  EXPECT_FALSE(c.get("a")->has_field("x"));
  EXPECT_EQ(c.get("a")->fields.at("s"), "t");
  // Stored vectors of that name go too.
  EXPECT_TRUE(c.get("b")->vectors.empty());
  // Its index goes with it: re-adding the column and backfilling must not
  // meet the old postings.
  EXPECT_EQ(c.inverted_indexes.count("x"), 0u);

  ASSERT_TRUE(drop_column(c, "v").ok());
  EXPECT_TRUE(c.schema.vectors.empty());
  EXPECT_TRUE(c.get("a")->vectors.empty());

  Snapshot before = snapshot(c);
  // The second drop of x finds neither a field nor a vector column of that name.
  expect_error(drop_column(c, "x"), ErrorKind::NotFound, "column not found for drop_column: x");
  expect_unchanged(before, c);
}

TEST(SchemaOps, DropIndex) {
  Collection c = make_collection({doc("a", {{"x", 1}}, {{"v", DenseVec{1, 2, 3, 4}}})});
  // Dropping a vector column's index clears only its index_param; x's stays set.
  ASSERT_TRUE(drop_index(c, "v").ok());
  EXPECT_FALSE(c.schema.vectors[0].index_param.has_value());
  EXPECT_TRUE(c.schema.fields[0].index_param.has_value());
  ASSERT_TRUE(drop_index(c, "x").ok());
  EXPECT_FALSE(c.schema.fields[0].index_param.has_value());
  // Dropping x's index removes its inverted index too, leaving the collection with none.
  EXPECT_TRUE(c.inverted_indexes.empty());
  EXPECT_EQ(c.get("a")->fields.at("x"), 1);
  // Dropping an index that is not there is fine; an unknown column is not.
  EXPECT_TRUE(drop_index(c, "s").ok());
  Snapshot before = snapshot(c);
  expect_error(drop_index(c, "nope"), ErrorKind::NotFound, "column not found for drop_index: nope");
  expect_unchanged(before, c);
}

TEST(SchemaOps, CompactKeepsLatestOfEachId) {
  Collection c =
      make_collection({doc("a", {{"x", 1}}), doc("b", {{"x", 2}}), doc("a", {{"x", 3}}),
                       doc("c", {{"x", 1}}), doc("c", {{"x", 1}}), doc("a", {{"x", 4}})});
  // Two older "a" versions and one "c" are removed, 3 in all.
  EXPECT_EQ(compact_keep_latest_by_id(c), 3u);
  // Each id stays at the position of its last occurrence: b (slot 1), c (slot 4), a (slot 5).
  EXPECT_EQ(ids(c), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(c.get("a")->fields.at("x"), 4);
  expect_indexes_consistent(c);
  // The version of "a" with x = 1 is gone from the index; "c" still holds 1.
  EXPECT_EQ(c.inverted_indexes.at("x").lookup_eq(1), (std::vector<std::string>{"c"}));
  // Nothing is left to remove, so a second pass returns 0.
  EXPECT_EQ(compact_keep_latest_by_id(c), 0u);

  Collection latest_wins =
      make_collection({doc("a", {{"s", "first"}}), doc("b"), doc("a", {{"s", "second"}})});
  // The second "a" outlives the first and ends up after "b", the same position rule applied to
  // three documents.
  EXPECT_EQ(compact_keep_latest_by_id(latest_wins), 1u);
  EXPECT_EQ(ids(latest_wins), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(latest_wins.get("a")->fields.at("s"), "second");

  Collection empty = make_collection({});
  EXPECT_EQ(compact_keep_latest_by_id(empty), 0u);
}

TEST(SchemaOps, SortByIdIsStableAndByteWise) {
  Collection c = make_collection(
      {doc("b"), doc("a", {{"x", 1}}), doc("ab"), doc("a", {{"x", 2}}), doc("\xc3\xa9"), doc("z")});
  sort_docs_by_id(c);
  // Comparison is by bytes: the last id's first byte, 0xC3, is above 'z', so it sorts last, and
  // "a" precedes "ab".
  EXPECT_EQ(ids(c), (std::vector<std::string>{"a", "a", "ab", "b", "z", "\xc3\xa9"}));
  EXPECT_EQ(c.get("a")->fields.at("x"), 1);  // equal ids keep their order
  // Stepping from the first "a" slot to the next slot with the same id reaches the x = 2 copy,
  // showing that equal ids keep their insertion order.
  EXPECT_EQ(c.docs.at(c.docs.next_slot_same_id(c.docs.first_slot("a"))).fields.at("x"), 2);
  expect_indexes_consistent(c);
}

TEST(SchemaOps, PruneOrphanValues) {
  Collection c = make_collection({doc("a", {{"x", 1}, {"s", "t"}, {"v", 3}},
                                      {{"v", DenseVec{1, 2, 3, 4}}, {"s", DenseVec{1}}}),
                                  doc("b", {{"x", 2}})});
  // The schema loses x without its values (as after a drop that kept them).
  c.schema.fields.erase(c.schema.fields.begin());
  // x: 2 values; the field named like vector column v; the vector named like
  // field s.
  EXPECT_EQ(prune_orphan_columns(c), 4u);
  EXPECT_EQ(c.get("a")->fields, (std::map<std::string, Json>{{"s", "t"}}));
  // The one vector left on "a" is v, which matches a vector column.
  EXPECT_EQ(c.get("a")->vectors.size(), 1u);
  EXPECT_TRUE(c.get("b")->fields.empty());
  // With no orphans left, a second pass removes nothing.
  EXPECT_EQ(prune_orphan_columns(c), 0u);
  expect_indexes_consistent(c);
}

TEST(SchemaOps, MaintenanceSkipsReadOnly) {
  // Each maintenance pass has work here: "b" appears twice, ids are out of order, and y is not a
  // schema column.
  std::vector<Doc> docs = {doc("b", {{"y", 1}}), doc("a"), doc("b")};
  Collection c = make_collection(docs);
  c.option.read_only = true;
  Snapshot before = snapshot(c);
  // With read_only set, compaction returns 0, sorting and pruning report or make no change, and
  // the snapshot must match afterwards.
  EXPECT_EQ(compact_keep_latest_by_id(c), 0u);
  sort_docs_by_id(c);
  EXPECT_EQ(prune_orphan_columns(c), 0u);
  expect_unchanged(before, c);
}
