/*
 * Exercises the schema index operations on a Collection: mapping index metadata to families,
 * create_index and build_index_for_type, rebuild_all_ann_metadata, optimize, adding columns with
 * backfill, and alter_column. Most tests start from make_collection, whose documents include a
 * duplicate id, a document missing columns and orphan vectors. Failure cases take a Snapshot
 * before the call and require an equal one after, so a refused operation must leave schema, stored
 * documents and both kinds of index untouched. vec_col and field_col look columns up in the schema
 * and throw when the name is absent.
 */
#include "tesk/engine/index/schema_json.h"
#include "tesk/engine/schema/index_ops.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <variant>

#include "tesk/model_json.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

// Builds a document from an id and optional field and vector maps, both moved in; with the
// defaults the document holds only its id.
Doc doc(const std::string& id, std::map<std::string, Json> fields = {},
        std::map<std::string, StoredVector> vectors = {}) {
  Doc d;
  d.id = id;
  d.fields = std::move(fields);
  d.vectors = std::move(vectors);
  return d;
}

// Fields x (Int64), s (String); dense 3-d vector column v, sparse column sp.
// Document "b" has no x and no v; document "c" also stores orphan vectors
// "x" (a name that is a field, not a vector column) and "gone" (no column).
Collection make_collection() {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"x", DataType::Int64, true, std::nullopt});
  s.fields.push_back({"s", DataType::String, false, std::nullopt});
  s.vectors.push_back({"v", DataType::VectorFp32, 3, std::nullopt});
  s.vectors.push_back({"sp", DataType::SparseVectorFp32, 0, std::nullopt});
  Collection c(std::move(s));
  // Four documents are inserted though only three ids occur: the last repeats "a" with x 2 and its
  // own v, and is stored as a separate document, which later tests use for duplicate filing and
  // for compaction keeping the later copy.
  c.insert({doc("a", {{"x", 1}, {"s", "p"}}, {{"v", DenseVec{1, 2, 3}}}), doc("b", {{"s", "q"}}),
            doc("c", {{"x", 1}},
                {{"v", DenseVec{0.5f, -1, 4}}, {"x", DenseVec{9, 9}}, {"gone", DenseVec{9, 9}}}),
            doc("a", {{"x", 2}}, {{"v", DenseVec{7, 8, 9}}})});
  return c;
}

// Everything a failed operation must leave as it was: schema, documents in
// storage order, and the inverted index maps.
struct Snapshot {
  // Rendered by collection_schema_to_json, so any change to a column or its index_param shows up
  // here.
  std::string schema;
  // One doc_to_json string per slot, in slot order, so reordering documents also counts as a
  // change.
  std::vector<std::string> docs;
  // Column name, then value key, then the ids filed under that key.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> inverted;
  // Column name to the text the index writes through write_json.
  std::map<std::string, std::string> fts;
  bool operator==(const Snapshot&) const = default;
};

// Each slot is materialized into a full Doc before rendering, so documents are compared as whole
// values and in slot order.
Snapshot snapshot(const Collection& c) {
  Snapshot s;
  s.schema = collection_schema_to_json(c.schema);
  c.docs.for_each_slot(
      [&](uint32_t slot, const Doc&) { s.docs.push_back(doc_to_json(c.docs.materialize(slot))); });
  for (const auto& [name, idx] : c.fts_indexes) {
    // s.fts[name] creates the string entry that the writer then fills.
    JsonWriter w(s.fts[name]);
    idx.write_json(w);
  }
  for (const auto& [name, idx] : c.inverted_indexes) {
    auto& m = s.inverted[name];
    // Each key's ids are copied into the snapshot's own vector, so later changes to the live index
    // cannot alter it.
    for (const auto& [key, ids] : idx.eq_map) m[key] = ids.ids();
  }
  return s;
}

// Throwing makes a missing column fail the test with the column's name instead of handing back a
// reference to nothing.
const VectorSchema& vec_col(const Collection& c, const std::string& name) {
  for (const VectorSchema& v : c.schema.vectors) {
    if (v.name == name) return v;
  }
  throw std::runtime_error("no vector column " + name);
}

// The same lookup over scalar fields.
const FieldSchema& field_col(const Collection& c, const std::string& name) {
  for (const FieldSchema& f : c.schema.fields) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no field " + name);
}

// Document ids in the order for_each visits them, used to check the order that sort_by_id leaves.
std::vector<std::string> ids(const Collection& c) {
  std::vector<std::string> out;
  c.docs.for_each([&](const Doc& d) { out.push_back(d.id); });
  return out;
}

TEST(IndexOpsKinds, TypeValuesResolveToFamilies) {
  struct Case {
    Json type;
    IndexFamily ann;
    IndexFamily family;
  };
  // ann_kind_from_meta only names vector families while index_family_from_meta also names scalar
  // ones; numbered and named vector types agree, two codes can share a family (1 and 4 both give
  // Hnsw), and the double 2.0 matches nothing although it equals a valid code.
  const Case cases[] = {
      {2, IndexFamily::Ivf, IndexFamily::Ivf},
      {"ivf", IndexFamily::Ivf, IndexFamily::Ivf},
      {1, IndexFamily::Hnsw, IndexFamily::Hnsw},
      {4, IndexFamily::Hnsw, IndexFamily::Hnsw},
      {"hnsw", IndexFamily::Hnsw, IndexFamily::Hnsw},
      {"hnsw_rabitq", IndexFamily::Hnsw, IndexFamily::Hnsw},
      {6, IndexFamily::Vamana, IndexFamily::Vamana},
      {"vamana", IndexFamily::Vamana, IndexFamily::Vamana},
      {5, IndexFamily::DiskAnn, IndexFamily::DiskAnn},
      {"diskann", IndexFamily::DiskAnn, IndexFamily::DiskAnn},
      // Scalar families are dispatched on the number only.
      {10, IndexFamily::None, IndexFamily::Inverted},
      {"invert", IndexFamily::None, IndexFamily::None},
      {11, IndexFamily::None, IndexFamily::FullText},
      {"fts", IndexFamily::None, IndexFamily::None},
      {3, IndexFamily::None, IndexFamily::None},
      {"flat", IndexFamily::None, IndexFamily::None},
      {-1, IndexFamily::None, IndexFamily::None},
      {2.0, IndexFamily::None, IndexFamily::None},
  };
  for (const Case& k : cases) {
    Json meta = Json::object({{"type", k.type}});
    EXPECT_EQ(ann_kind_from_meta(meta), k.ann) << meta.dump();
    EXPECT_EQ(index_family_from_meta(meta), k.family) << meta.dump();
  }
  // Metadata without a "type" key belongs to no family.
  EXPECT_EQ(index_family_from_meta(Json::object()), IndexFamily::None);
  // Code 5 is DiskANN; the vamana code 6 is not.
  EXPECT_TRUE(is_diskann_index(Json::object({{"type", 5}})));
  EXPECT_FALSE(is_diskann_index(Json::object({{"type", 6}})));
}

TEST(IndexOpsCreate, InvertedIndexIsBuiltAndMetadataMarked) {
  Collection c = make_collection();
  Json meta = Json::object({{"type", 10}, {"enable_range_optimization", true}});
  // Concurrency 7 is recorded in the column's metadata next to the given keys and "built": true.
  ASSERT_TRUE(create_index(c, "x", meta, 7).ok());

  EXPECT_EQ(*field_col(c, "x").index_param, Json::object({{"type", 10},
                                                          {"enable_range_optimization", true},
                                                          {"built", true},
                                                          {"concurrency", 7}}));
  ASSERT_TRUE(c.inverted_indexes.count("x"));
  const InvertedIndex& idx = c.inverted_indexes.at("x");
  EXPECT_TRUE(idx.range_enabled);
  // Each duplicate "a" is filed under its own x: the first under 1 together with "c", the later
  // one under 2.
  EXPECT_EQ(idx.lookup_eq(1), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(idx.lookup_eq(2), (std::vector<std::string>{"a"}));

  // A later build replaces the index with the new setting, and the metadata
  // as a whole.
  ASSERT_TRUE(create_index(c, "x", Json::object({{"type", 10}}), 0).ok());
  EXPECT_FALSE(c.inverted_indexes.at("x").range_enabled);
  EXPECT_EQ(*field_col(c, "x").index_param,
            Json::object({{"type", 10}, {"built", true}, {"concurrency", 0}}));
}

TEST(IndexOpsCreate, NoParameterStoresOnlyBuiltAndConcurrency) {
  Collection c = make_collection();
  // With a null parameter the stored metadata holds only the two keys create_index adds.
  ASSERT_TRUE(create_index(c, "v", Json(), 3).ok());
  EXPECT_EQ(*vec_col(c, "v").index_param, Json::object({{"built", true}, {"concurrency", 3}}));
}

TEST(IndexOpsCreate, QuantizeTypeRewritesTheColumnAfterTheBuild) {
  struct Case {
    Json quantize;
    size_t variant;  // StoredVector alternative expected for "a"'s v
  };
  // Every case builds a type 3 index with metric 1 over v, so only quantize_type differs;
  // alternative 0 is the plain DenseVec the fixture stores.
  const Case cases[] = {
      {1, 2},    // DenseFp16
      {2, 1},    // DenseInt8
      {3, 3},    // DenseInt4
      {0, 0},    // nothing
      {4, 0},    // RaBitQ settings quantize nothing here
      {1.0, 0},  // not an integer: nothing
      {"1", 0},
  };
  for (const Case& k : cases) {
    Collection c = make_collection();
    Json meta = Json::object({{"type", 3}, {"metric_type", 1}, {"quantize_type", k.quantize}});
    ASSERT_TRUE(create_index(c, "v", meta, 0).ok());
    // Every slot is read back, the later "a" included; "b" has no v and is passed over by the null
    // check.
    c.docs.for_each_slot([&](uint32_t slot, const Doc&) {
      Doc d = c.docs.materialize(slot);
      if (const StoredVector* v = d.vector("v")) {
        EXPECT_EQ(v->index(), k.variant) << d.id << " quantize " << k.quantize.dump();
      }
      // Vectors of other names are never touched.
      if (const StoredVector* x = d.vector("x")) {
        EXPECT_EQ(x->index(), 0u);
      }
    });
    // The requested quantize_type is stored verbatim, even when it quantized nothing.
    EXPECT_EQ((*vec_col(c, "v").index_param)["quantize_type"], k.quantize);
  }

  // A field's index never rewrites vectors stored under the field's name.
  Collection c = make_collection();
  ASSERT_TRUE(create_index(c, "x", Json::object({{"type", 3}, {"quantize_type", 1}}), 0).ok());
  // Document "c" keeps its orphan vector "x" in its stored form after an index with quantize_type
  // 1 is built on field x.
  EXPECT_EQ(c.get("c")->vector("x")->index(), 0u);
}

TEST(IndexOpsCreate, FailuresChangeNothing) {
  struct Case {
    const char* column;
    Json meta;
    ErrorKind kind;
    const char* message;
  };
  // Every case is refused with InvalidArgument; the messages come from parameter validation, from
  // the metric code conversion or from the column lookup, and the notes below mark which of these
  // runs first.
  const Case cases[] = {
      {"v", Json::object({{"type", 6}, {"quantize_type", 1}, {"max_degree", 0}}),
       ErrorKind::InvalidArgument, "vamana max_degree must be > 0"},
      {"v", Json::object({{"type", 5}, {"max_degree", 0}}), ErrorKind::InvalidArgument,
       "diskann max_degree must be > 0"},
       // The DiskANN build words it as the conversion of a metric code does.
      {"v", Json::object({{"type", "diskann"}, {"metric_type", 7}}), ErrorKind::InvalidArgument,
       "invalid argument: unsupported MetricType value: 7"},
      // A build error wins over the missing column.
      {"nope", Json::object({{"type", "vamana"}, {"max_degree", 0}}), ErrorKind::InvalidArgument,
       "vamana max_degree must be > 0"},
      {"nope", Json::object({{"type", 2}, {"quantize_type", 1}}), ErrorKind::InvalidArgument,
       "no dense vectors found for field: nope"},
      {"v", Json::object({{"type", "ivf"}, {"n_list", 0}}), ErrorKind::InvalidArgument,
       "ivf n_list must be > 0"},
      // The missing column is found before anything is installed or
      // quantized: "c" stores an orphan vector named like the missing column.
      {"gone", Json::object({{"type", 10}}), ErrorKind::InvalidArgument,
       "column not found for build_index: gone"},
      {"gone", Json::object({{"type", 11}}), ErrorKind::InvalidArgument,
       "column not found for build_index: gone"},
      {"gone", Json::object({{"type", 3}, {"quantize_type", 2}}), ErrorKind::InvalidArgument,
       "column not found for build_index: gone"},
  };
  for (const Case& k : cases) {
    Collection c = make_collection();
    // An installed inverted index on x puts a non-empty map into the snapshot, so a failing call
    // that dropped or replaced existing indexes would show up in the comparison.
    ASSERT_TRUE(create_index(c, "x", Json::object({{"type", 10}}), 0).ok());
    Snapshot before = snapshot(c);
    Status st = create_index(c, k.column, k.meta, 1);
    ASSERT_FALSE(st.ok()) << k.meta.dump();
    EXPECT_EQ(st.error().kind, k.kind) << k.meta.dump();
    EXPECT_EQ(st.error().message, k.message);
    // Equal snapshots mean schema metadata, document contents and both index maps are all as
    // before.
    EXPECT_EQ(snapshot(c), before) << k.meta.dump();
  }
}

TEST(IndexOpsCreate, FullTextRecordsTheTokenizerActuallyUsed) {
  Collection c = make_collection();
  const std::string column = "s";
  const std::string dir;
  // The context is built once and reused for every case; it names the store, the column "s" and an
  // empty directory string.
  IndexBuildContext ctx{c.docs, column, dir};
  struct Case {
    Json meta;
    const char* tokenizer;
  };
  const Case cases[] = {
      {Json::object({{"type", 11}}), "standard"},
      {Json::object({{"type", 11}, {"tokenizer_name", 5}}), "standard"},
      {Json::object({{"type", 11}, {"tokenizer_name", "whitespace"}}), "whitespace"},
  };
  for (const Case& k : cases) {
    // build_index_for_type writes the chosen "tokenizer" back into its metadata argument, so each
    // case works on its own copy.
    Json meta = k.meta;
    auto r = build_index_for_type(ctx, meta);
    ASSERT_TRUE(r.ok());
    // A tokenizer_name that is not a string falls back to "standard", as when the key is missing.
    EXPECT_EQ(meta["tokenizer"], k.tokenizer);
    // Nothing is installed by the build; the index it returns uses the
    // recorded tokenizer.
    EXPECT_EQ(c.fts_indexes.count(column), 0u);
    ASSERT_TRUE(r->fts);
    EXPECT_EQ(r->fts->tokenizer(), k.tokenizer);
  }
}

TEST(IndexOpsCreate, ReplacingAnEqualityIndexDropsItsMap) {
  Collection c = make_collection();
  ASSERT_TRUE(create_index(c, "x", Json::object({{"type", 10}}), 0).ok());
  // Rebuilding x as type 3, which is no scalar family, removes the inverted map x had.
  ASSERT_TRUE(create_index(c, "x", Json::object({{"type", 3}}), 0).ok());
  EXPECT_FALSE(c.inverted_indexes.count("x"));
}

TEST(IndexOpsRebuild, AllOrNothingAndPassThrough) {
  Collection c = make_collection();
  // v gets type 3 and sp type 10, neither of which is a vector ANN kind, so the rebuild has
  // nothing to do and returns an empty list.
  c.schema.vectors[0].index_param = Json::object({{"type", 3}, {"built", true}});
  c.schema.vectors[1].index_param = Json::object({{"type", 10}, {"x", 1}});
  Snapshot before = snapshot(c);
  auto ok = rebuild_all_ann_metadata(c);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->empty());
  EXPECT_EQ(snapshot(c), before);  // no vector kind: metadata unchanged

  // One vamana column with max_degree 0 is enough to make the whole call fail.
  c.schema.vectors.push_back(
      {"w", DataType::VectorFp32, 3, Json::object({{"type", "vamana"}, {"max_degree", 0}})});
  before = snapshot(c);
  auto bad = rebuild_all_ann_metadata(c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "vamana max_degree must be > 0");
  EXPECT_EQ(snapshot(c), before);
}

TEST(IndexOpsOptimize, PassesRunInOrder) {
  Collection c = make_collection();
  c.schema.fields.pop_back();  // "s" becomes an orphan value
  OptimizeFlags flags;
  flags.compact_docs = true;
  flags.sort_by_id = true;
  flags.prune_orphan_columns = true;
  flags.rebuild_ann_metadata = true;
  // All four passes run on a collection whose schema no longer lists "s".
  ASSERT_TRUE(optimize(c, flags).ok());
  // Compaction left one document per id and sorting put them in id order.
  EXPECT_EQ(ids(c), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c.get("a")->fields.at("x"), 2);  // the later "a" was kept
  // Pruning dropped the values of "s" and the orphan vectors "x" and "gone", none of which names a
  // vector column.
  c.docs.for_each([](const Doc& d) {
    EXPECT_FALSE(d.has_field("s"));
    EXPECT_FALSE(d.has_vector("x"));
    EXPECT_FALSE(d.has_vector("gone"));
  });
}

TEST(IndexOpsOptimize, NoFlagsChangeNothing) {
  Collection c = make_collection();
  Snapshot before = snapshot(c);
  // A default OptimizeFlags requests no pass, so nothing may change.
  ASSERT_TRUE(optimize(c, OptimizeFlags{}).ok());
  EXPECT_EQ(snapshot(c), before);
}

TEST(IndexOpsOptimize, ARebuildThatCannotRunLeavesTheDocumentsAlone) {
  struct Case {
    Json meta;
    const char* message;
  };
  // Both metric codes are invalid; the vamana message carries no "invalid argument:" prefix while
  // the DiskANN one does, so each path is checked by its exact text.
  const Case cases[] = {
      {Json::object({{"type", "vamana"}, {"metric_type", 5}}), "unsupported MetricType value: 5"},
      {Json::object({{"type", 5}, {"metric_type", 9}}),
       "invalid argument: unsupported MetricType value: 9"},
  };
  for (const Case& k : cases) {
    Collection c = make_collection();
    c.schema.vectors[0].index_param = k.meta;
    Snapshot before = snapshot(c);
    OptimizeFlags flags;
    flags.compact_docs = true;
    flags.sort_by_id = true;
    flags.prune_orphan_columns = true;
    flags.rebuild_ann_metadata = true;
    auto r = optimize(c, flags);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, k.message);
    // Although compaction, sorting and pruning were requested, the duplicate "a", the slot order
    // and the orphan values all remain.
    EXPECT_EQ(snapshot(c), before);
  }
}

TEST(IndexOpsAddColumn, VectorBackfillFromLiterals) {
  Collection c = make_collection();
  // The literal [1, 2, 3] becomes the value of every document, "b" included.
  ASSERT_TRUE(add_vector_column_with_backfill(c, {"w", DataType::VectorFp32, 3, std::nullopt},
                                              Json::parse("[1, 2, 3]"))
                  .ok());
  c.docs.for_each_slot([&](uint32_t slot, const Doc&) {
    Doc d = c.docs.materialize(slot);
    ASSERT_TRUE(d.dense_vec("w")) << d.id;
    EXPECT_EQ(*d.dense_vec("w"), (DenseVec{1, 2, 3}));
  });

  // A JSON object literal becomes a sparse vector of key and weight pairs, the integer 2 read as
  // 2.0.
  ASSERT_TRUE(add_vector_column_with_backfill(c,
                                              {"sw", DataType::SparseVectorFp32, 0, std::nullopt},
                                              Json::parse(R"({"k": 0.5, "j": 2})"))
                  .ok());
  c.docs.for_each([](const Doc& d) {
    EXPECT_EQ(std::get<SparseVec>(*d.vector("sw")), (SparseVec{{"j", 2.0}, {"k", 0.5}}));
  });

  // Without a literal the column is added but no document gets a value.
  ASSERT_TRUE(
      add_vector_column_with_backfill(c, {"n", DataType::VectorFp32, 2, std::nullopt}, std::nullopt)
          .ok());
  c.docs.for_each([](const Doc& d) { EXPECT_FALSE(d.has_vector("n")); });

  // A document already holding a value keeps it: "b" has no v, the others do.
  Collection d = make_collection();
  ASSERT_TRUE(d.schema.vectors.size() == 2);
  d.schema.vectors.erase(d.schema.vectors.begin());  // v is no column now
  ASSERT_TRUE(add_vector_column_with_backfill(d, {"v", DataType::VectorFp32, 3, std::nullopt},
                                              Json::parse("[0, 0, 1]"))
                  .ok());
  // "a" keeps its own stored vector; only "b", which had none, takes the literal.
  EXPECT_EQ(*d.get("a")->dense_vec("v"), (DenseVec{1, 2, 3}));
  EXPECT_EQ(*d.get("b")->dense_vec("v"), (DenseVec{0, 0, 1}));
}

TEST(IndexOpsAddColumn, RefusedVectorsLeaveTheColumnUnadded) {
  struct Case {
    VectorSchema column;
    const char* literal;
    const char* message;
  };
  // Every document is checked before the column is added, and the messages name doc 'a', the first
  // document stored; 1e39 lies beyond the float range and is reported as non-finite, and a string
  // element or a null sparse weight is refused outright.
  const Case cases[] = {
      {{"w", DataType::VectorFp32, 4, std::nullopt},
       "[1, 2, 3]",
       "vector dimension mismatch for doc 'a' field 'w': expected 4, got 3"},
      // Any other literal gives an empty dense vector.
      {{"w", DataType::VectorFp32, 2, std::nullopt},
       "5",
       "vector dimension mismatch for doc 'a' field 'w': expected 2, got 0"},
      {{"w", DataType::VectorFp32, 2, std::nullopt},
       "[1e39, 0]",
       "non-finite vector value for doc 'a' field 'w'"},
      {{"w", DataType::VectorFp32, 2, std::nullopt},
       R"([1, "2"])",
       "add_column vector expression must hold only numbers"},
      {{"w", DataType::SparseVectorFp32, 0, std::nullopt},
       R"({"k": null})",
       "add_column vector expression must hold only numbers"},
      {{"v", DataType::VectorFp32, 3, std::nullopt}, "[1, 2, 3]", "column already exists: v"},
      {{"w", DataType::VectorFp32, 0, std::nullopt},
       "[1]",
       "dense vector column dimension must be > 0"},
  };
  for (const Case& k : cases) {
    Collection c = make_collection();
    Snapshot before = snapshot(c);
    // A refused literal must leave no new column in the schema and no value on any document, which
    // the snapshot comparison covers.
    Status st = add_vector_column_with_backfill(c, k.column, Json::parse(k.literal));
    ASSERT_FALSE(st.ok()) << k.literal;
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(st.error().message, k.message);
    EXPECT_EQ(snapshot(c), before) << k.literal;
  }

  // With no document to receive it, nothing is refused.
  Collection empty(CollectionSchema{"e", {}, {}});
  // The literal [1] does not match dimension 4, yet with no documents it is never checked.
  EXPECT_TRUE(add_vector_column_with_backfill(empty, {"w", DataType::VectorFp32, 4, std::nullopt},
                                              Json::parse("[1]"))
                  .ok());
}

TEST(IndexOpsAddColumn, FieldBackfillKeepsEqualityIndexCurrent) {
  Collection c = make_collection();
  // The metadata of y already says type 10 and built, so adding the column also files every
  // backfilled value in a new inverted index for y.
  FieldSchema y{"y", DataType::Int64, true, Json::object({{"type", 10}, {"built", true}})};
  ASSERT_TRUE(add_field_column_with_backfill(c, y, Json(5)).ok());
  ASSERT_TRUE(c.inverted_indexes.count("y"));
  auto filed = c.inverted_indexes.at("y").lookup_eq(5);
  // Both documents with id "a" are filed under 5, so the id appears twice; the multiset ignores
  // the order of the list.
  EXPECT_EQ(std::multiset<std::string>(filed.begin(), filed.end()),
            (std::multiset<std::string>{"a", "a", "b", "c"}));

  // An existing value (even null) is kept; without a value nothing is set.
  Collection d = make_collection();
  ASSERT_TRUE(create_index(d, "x", Json::object({{"type", 10}}), 0).ok());
  d.schema.fields.erase(d.schema.fields.begin());  // x is no column now
  d.inverted_indexes.erase("x");
  ASSERT_TRUE(
      add_field_column_with_backfill(d, {"x", DataType::Int64, true, std::nullopt}, Json(0)).ok());
  // "b" had no x and takes the literal 0.
  EXPECT_EQ(d.get("b")->fields.at("x"), 0);
  EXPECT_EQ(d.get("c")->fields.at("x"), 1);
  ASSERT_TRUE(
      add_field_column_with_backfill(d, {"z", DataType::Int64, true, std::nullopt}, std::nullopt)
          .ok());
  d.docs.for_each([](const Doc& doc) { EXPECT_FALSE(doc.has_field("z")); });

  Snapshot before = snapshot(d);
  // A field column named like the vector column v is refused.
  Status st =
      add_field_column_with_backfill(d, {"v", DataType::Int64, true, std::nullopt}, Json(1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "column already exists: v");
  EXPECT_EQ(snapshot(d), before);
}

TEST(IndexOpsAlterColumn, RenamesAndAlters) {
  Collection c = make_collection();
  ASSERT_TRUE(create_index(c, "x", Json::object({{"type", 10}}), 0).ok());

  // Same name, or an empty one: no rename, only the alter.
  ASSERT_TRUE(alter_column(c, "x", "x", {DataType::Double, std::nullopt, false}).ok());
  // The empty name also skips the rename; the type stays Double and only nullable changes.
  ASSERT_TRUE(alter_column(c, "x", "", {std::nullopt, std::nullopt, true}).ok());
  EXPECT_EQ(field_col(c, "x").data_type, DataType::Double);
  EXPECT_TRUE(field_col(c, "x").nullable);

  // The rename moves the document values and the inverted index to the new name.
  ASSERT_TRUE(alter_column(c, "x", "y", {}).ok());
  EXPECT_EQ(c.get("a")->fields.at("y"), 1);
  EXPECT_TRUE(c.inverted_indexes.count("y"));
  EXPECT_FALSE(c.inverted_indexes.count("x"));

  // Renaming v with its unchanged dimension 3 keeps each stored vector under the new name.
  ASSERT_TRUE(alter_column(c, "v", "w", {std::nullopt, 3u, std::nullopt}).ok());
  EXPECT_EQ(*c.get("c")->dense_vec("w"), (DenseVec{0.5f, -1, 4}));
}

TEST(IndexOpsAlterColumn, FailuresChangeNothing) {
  struct Case {
    const char* old_name;
    std::optional<std::string> new_name;
    ColumnChanges changes;
    ErrorKind kind;
    const char* message;
  };
  // Rename targets are checked against scalar and vector columns alike, so both v and s block a
  // rename, and an unknown old name is reported as NotFound with the vector-column message; s
  // holds strings, which cannot become Int64, and v stores 3-d vectors, which block dimension 4.
  const Case cases[] = {
      {"x", "v", {}, ErrorKind::InvalidArgument, "rename target already exists: v"},
      {"v", "s", {}, ErrorKind::InvalidArgument, "rename target already exists: s"},
      // The target is checked before the column is looked up.
      {"nope", "x", {}, ErrorKind::InvalidArgument, "rename target already exists: x"},
      {"x",
       "y",
       {std::nullopt, 4u, std::nullopt},
       ErrorKind::InvalidArgument,
       "scalar alter_column does not support dimension update"},
      {"nope", "y", {}, ErrorKind::NotFound, "vector column not found: nope"},
      // A refused alter does not rename either.
      {"s",
       "t",
       {DataType::Int64, std::nullopt, false},
       ErrorKind::InvalidArgument,
       "existing doc value incompatible with new type for field: s"},
      {"v",
       "w",
       {std::nullopt, 4u, std::nullopt},
       ErrorKind::InvalidArgument,
       "existing doc vector dimension mismatch for column: v"},
      {"v",
       "w",
       {DataType::Int64, std::nullopt, std::nullopt},
       ErrorKind::InvalidArgument,
       "cannot change vector column to scalar type"},
  };
  // Each case starts from a fresh fixture, so one refusal cannot affect the next.
  for (const Case& k : cases) {
    Collection c = make_collection();
    Snapshot before = snapshot(c);
    Status st = alter_column(c, k.old_name, k.new_name, k.changes);
    ASSERT_FALSE(st.ok()) << k.message;
    EXPECT_EQ(st.error().kind, k.kind) << k.message;
    EXPECT_EQ(st.error().message, k.message);
    EXPECT_EQ(snapshot(c), before) << k.message;
  }
}

}  // namespace
