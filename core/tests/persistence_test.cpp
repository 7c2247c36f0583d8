/*
 * Tests the on-disk snapshot of a collection. init_storage writes schema.json, the documents
 * either as docs.json or as docs-N.json segments chosen by fnv1a64 of the id modulo segment_num,
 * manifest.json, index files when indexes exist, and an empty first log segment; checkpoint
 * rewrites these for a changed collection and load_from_path reads them back. Files are written
 * through atomic_write, which writes a temporary file and renames it over the target. The tests
 * pin exact bytes, segment placement and cleanup, the kind and message for each damaged file, and
 * the fallback from unusable index files to indexes rebuilt from the documents.
 */
#include "tesk/engine/db/snapshot.h"

#include <gtest/gtest.h>

#include "storage_test_util.h"

using namespace tesk;
using namespace tesk::engine;
using namespace storage_test;

namespace {

// A segment_num of 0 keeps all documents in a single docs.json; any other value splits them into
// that many docs-N.json files.
Collection small_collection(uint32_t segment_num = 0) {
  Collection c(indexed_schema());
  c.option.segment_num = segment_num;
  return c;
}

// On failure the error is recorded and an empty collection returned, so the calling test keeps
// running.
Collection load_ok(const std::string& dir) {
  auto r = load_from_path(dir);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return Collection(CollectionSchema{});
  return std::move(r->collection);
}

}  // namespace

// ---------------------------------------------------------------- file bytes

TEST(SnapshotFiles, ExactBytesOfSmallFiles) {
  TempDir dir;
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"x", DataType::Int64, true, std::nullopt});
  s.vectors.push_back({"v", DataType::VectorFp32, 2, std::nullopt});
  Collection c(s);
  c.insert({make_doc("a", nullptr, {1.0f, 0.5f})});
  ASSERT_TRUE(init_storage(c, dir.path()).ok());

  // Every snapshot file is pretty-printed with two-space indentation and no trailing newline; the
  // schema keeps its declared key order with index_param written as null.
  EXPECT_EQ(slurp(dir.file("schema.json")),
            "{\n"
            "  \"name\": \"c\",\n"
            "  \"fields\": [\n"
            "    {\n"
            "      \"name\": \"x\",\n"
            "      \"data_type\": \"Int64\",\n"
            "      \"nullable\": true,\n"
            "      \"index_param\": null\n"
            "    }\n"
            "  ],\n"
            "  \"vectors\": [\n"
            "    {\n"
            "      \"name\": \"v\",\n"
            "      \"data_type\": \"VectorFp32\",\n"
            "      \"dimension\": 2,\n"
            "      \"index_param\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(slurp(dir.file("docs.json")),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"score\": null,\n"
            "    \"vectors\": {\n"
            "      \"v\": [\n"
            "        1.0,\n"
            "        0.5\n"
            "      ]\n"
            "    },\n"
            "    \"fields\": {}\n"
            "  }\n"
            "]");
  // The manifest starts with active log segment 1 and nothing checkpointed; the log file name
  // carries that sequence number zero-padded to a fixed width.
  EXPECT_EQ(slurp(dir.file("manifest.json")),
            "{\n"
            "  \"wal_active_seq\": 1,\n"
            "  \"wal_checkpoint_seq\": 0,\n"
            "  \"wal_ops_since_checkpoint\": 0,\n"
            "  \"wal_bytes_since_checkpoint\": 0\n"
            "}");
  // No index exists, so no index file; no temporary file stays behind. The
  // active log segment exists, empty, from the start.
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{"docs.json", "manifest.json", "schema.json",
                                      "wal-00000000000000000001.jsonl"}));
  EXPECT_EQ(slurp(dir.file("wal-00000000000000000001.jsonl")), "");
}

TEST(SnapshotFiles, InvertedIndexFileBytesAndEmptyDocs) {
  TempDir dir;
  Collection c = small_collection();
  c.insert({make_doc("b", 1), make_doc("a", 1)});
  c.rebuild_in_memory_indexes();
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  // The stored ids are sorted, a before b, though b was inserted first, and range_enabled is
  // written even when false.
  EXPECT_EQ(slurp(dir.file("inverted_indexes.json")),
            "{\n"
            "  \"x\": {\n"
            "    \"eq_map\": {\n"
            "      \"\\u00021\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ]\n"
            "    },\n"
            "    \"range_enabled\": false\n"
            "  }\n"
            "}");

  TempDir empty;
  ASSERT_TRUE(init_storage(small_collection(), empty.path()).ok());
  // An empty document list is written as a compact [] rather than spread over lines.
  EXPECT_EQ(slurp(empty.file("docs.json")), "[]");
}

TEST(SnapshotFiles, InvertedIndexJsonReader) {
  // The reader keeps ids in file order, b before a, instead of sorting them, and a missing
  // range_enabled reads as false.
  auto m = inverted_indexes_from_json(
      R"({"x": {"range_enabled": true, "eq_map": {"\u00031": ["b", "a"]}},
                                          "y": {"eq_map": {}}})");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_TRUE(m->at("x").range_enabled);
  EXPECT_EQ(m->at("x")
                .eq_map
                .at("\x03"
                    "1")
                .ids(),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(m->at("y").range_enabled);  // absent: off

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"x": {"range_enabled": true}})", "missing field `eq_map`"},
      {R"({"x": {"eq_map": {}, "eq_map": {}}})", "duplicate field `eq_map`"},
      {R"({"x": {"eq_map": {"k": "a"}}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"x": {"eq_map": {}, "range_enabled": 1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"([])", "invalid type: sequence, expected a map"},
  };
  // Each message names the type found and the type expected; eq_map is required while
  // range_enabled is optional.
  for (const auto& tc : cases) {
    auto r = inverted_indexes_from_json(tc.text);
    ASSERT_FALSE(r.ok()) << tc.text;
    EXPECT_EQ(r.error().message, tc.message) << tc.text;
  }
}

TEST(SnapshotFiles, Fnv1aKnownValues) {
  // These pin the 64-bit FNV-1a hash that assigns documents to segments; a different hash would
  // expect existing ids in other segment files.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

// ---------------------------------------------------------------- atomic write

TEST(AtomicWrite, TemporaryNames) {
  struct {
    const char* target;
    const char* tmp;
  } cases[] = {
      {"d/schema.json", "d/schema.tmp"}, {"d/docs-3.json", "d/docs-3.tmp"},
      {"manifest.json", "manifest.tmp"}, {"d.x/noext", "d.x/noext.tmp"},
      {"d/.hidden", "d/.hidden.tmp"},    {"d/a.b.json", "d/a.b.tmp"},
  };
  // Only the last extension of the final path component is replaced by .tmp: a dot in a directory
  // name or at the start of the name does not count, and a name without one gets .tmp appended.
  for (const auto& tc : cases) EXPECT_EQ(tmp_path_for(tc.target), tc.tmp) << tc.target;
}

TEST(AtomicWrite, ReplacesAndReportsEachStep) {
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir.file("f.json"), "one").ok());
  ASSERT_TRUE(atomic_write(dir.file("f.json"), "two").ok());
  EXPECT_EQ(slurp(dir.file("f.json")), "two");
  // After a successful rename no temporary file remains.
  EXPECT_FALSE(exists(dir.file("f.tmp")));

  auto st = atomic_write(dir.file("missing/f.json"), "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Internal);
  // Errors have the Internal kind and name the failed step, followed by the operating system's
  // message and error number.
  EXPECT_EQ(st.error().message, "create temp file failed: No such file or directory (os error 2)");

  // A rename onto a non-empty directory fails: the temporary file stays and
  // the target keeps its content.
  std::filesystem::create_directory(dir.file("t.json"));
  spit(dir.file("t.json/keep"), "old");
  st = atomic_write(dir.file("t.json"), "new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "atomic rename failed: Is a directory (os error 21)");
  EXPECT_EQ(slurp(dir.file("t.tmp")), "new");
  EXPECT_EQ(slurp(dir.file("t.json/keep")), "old");
}

// ---------------------------------------------------------------- segments

TEST(Segments, EmptyCollectionWritesEveryEmptySegment) {
  TempDir dir;
  ASSERT_TRUE(init_storage(small_collection(4), dir.path()).ok());
  // Every segment file is written even when it holds no documents, so loading finds no gap in the
  // numbering.
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{"docs-0.json", "docs-1.json", "docs-2.json", "docs-3.json",
                                      "manifest.json", "schema.json",
                                      "wal-00000000000000000001.jsonl"}));
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(slurp(dir.file("docs-" + std::to_string(k) + ".json")), "[]");
}

TEST(Segments, DocumentsGoToHashSegmentAndLoadGroupedBySegment) {
  TempDir dir;
  Collection c = small_collection(3);
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back("id" + std::to_string(i));
  for (const auto& id : ids) c.insert({make_doc(id, 1)});
  ASSERT_TRUE(init_storage(c, dir.path()).ok());

  std::vector<std::string> expected;
  for (uint64_t k = 0; k < 3; ++k) {
    std::vector<std::string> in_seg;
    for (const auto& id : ids) {
      // A document goes to segment fnv1a64(id) % 3, the same rule the writer uses.
      if (fnv1a64(id) % 3 == k) in_seg.push_back(id);
    }
    auto text = slurp(dir.file("docs-" + std::to_string(k) + ".json"));
    for (const auto& id : in_seg) EXPECT_NE(text.find("\"" + id + "\""), std::string::npos);
    expected.insert(expected.end(), in_seg.begin(), in_seg.end());
  }
  // Loading concatenates the segments in order, 0 then 1 then 2, each keeping its documents in
  // insertion order, which is the order expected was built in.
  EXPECT_EQ(ids_of(load_ok(dir.path())), expected);
}

TEST(Segments, LayoutChangesRemoveStaleFiles) {
  struct Case {
    uint32_t from, to;
    std::vector<std::string> docs_files;
  } cases[] = {
      {4, 0, {"docs.json"}},
      {4, 2, {"docs-0.json", "docs-1.json"}},
      {2, 4, {"docs-0.json", "docs-1.json", "docs-2.json", "docs-3.json"}},
      {0, 3, {"docs-0.json", "docs-1.json", "docs-2.json"}},
  };
  // Each case writes 20 documents under one layout, checkpoints under another, and checks that
  // only the new layout's document files remain and that all 20 documents load.
  for (const auto& tc : cases) {
    TempDir dir;
    Collection c = small_collection(tc.from);
    for (int i = 0; i < 20; ++i) c.insert({make_doc("d" + std::to_string(i), i)});
    ASSERT_TRUE(init_storage(c, dir.path()).ok());
    c.option.segment_num = tc.to;
    ASSERT_TRUE(checkpoint(c, dir.path()).ok());

    std::vector<std::string> docs_files;
    for (const auto& name : listing(dir.path())) {
      if (name.rfind("docs", 0) == 0) docs_files.push_back(name);
    }
    EXPECT_EQ(docs_files, tc.docs_files) << tc.from << " -> " << tc.to;
    Collection loaded = load_ok(dir.path());
    EXPECT_EQ(loaded.docs.size(), 20u);
    // No temporary file of the burst stays behind.
    for (const auto& name : listing(dir.path())) EXPECT_EQ(name.find(".tmp"), std::string::npos);
  }
}

TEST(Segments, GapStopsSegmentLoading) {
  TempDir dir;
  Collection c = small_collection(3);
  for (int i = 0; i < 30; ++i) c.insert({make_doc("d" + std::to_string(i), i)});
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  std::filesystem::remove(dir.file("docs-1.json"));
  // Segment files are read from docs-0.json upward until the first missing number, so removing
  // docs-1.json also hides docs-2.json, and the load still succeeds with only segment 0.
  auto docs = load_docs(dir.path());
  ASSERT_TRUE(docs.ok());
  size_t in_seg0 = 0;
  for (int i = 0; i < 30; ++i) in_seg0 += fnv1a64("d" + std::to_string(i)) % 3 == 0;
  EXPECT_EQ(docs->size(), in_seg0);
}

// ---------------------------------------------------------------- load

TEST(Load, FailuresAndTheirKinds) {
  // Each case starts from a fresh single-file snapshot holding one document, then damages one
  // file.
  auto prepare = [](const TempDir& dir) {
    Collection c = small_collection();
    c.insert({make_doc("a", 1)});
    EXPECT_TRUE(init_storage(c, dir.path()).ok());
  };
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> damage;
    ErrorKind kind;
    std::string message;  // prefix
  } cases[] = {
      {"no schema", [](const TempDir& d) { std::filesystem::remove(d.file("schema.json")); },
       ErrorKind::NotFound, "read schema.json failed: No such file or directory (os error 2)"},
      {"no docs", [](const TempDir& d) { std::filesystem::remove(d.file("docs.json")); },
       ErrorKind::NotFound, "read docs.json failed: No such file or directory (os error 2)"},
      {"schema is a directory",
       [](const TempDir& d) {
         std::filesystem::remove(d.file("schema.json"));
         std::filesystem::create_directory(d.file("schema.json"));
       },
       ErrorKind::Internal, "read schema.json failed: Is a directory (os error 21)"},
      {"bad schema", [](const TempDir& d) { spit(d.file("schema.json"), "{\"name\": 1}"); },
       ErrorKind::Internal,
       "parse schema.json failed: invalid type: integer `1`, expected a string"},
      {"bad docs", [](const TempDir& d) { spit(d.file("docs.json"), "[{\"id\": \"a\"}]"); },
       ErrorKind::Internal, "parse docs.json failed: missing field `vectors`"},
      {"bad segment",
       [](const TempDir& d) {
         // With docs-0.json present the loader reads segment files, reaching the bad docs-1.json.
         spit(d.file("docs-0.json"), "[]");
         spit(d.file("docs-1.json"), "[1]");
       },
       ErrorKind::Internal, "parse docs-1.json failed: invalid type: integer `1`"},
      {"bad manifest",
       [](const TempDir& d) { spit(d.file("manifest.json"), "{\"wal_active_seq\": 1}"); },
       ErrorKind::Internal, "parse manifest failed: missing field `wal_checkpoint_seq`"},
      {"manifest unreadable",
       [](const TempDir& d) {
         std::filesystem::remove(d.file("manifest.json"));
         std::filesystem::create_directory(d.file("manifest.json"));
       },
       ErrorKind::Internal, "read manifest failed: Is a directory (os error 21)"},
      {"bad log line",
       [](const TempDir& d) {
         // The first log line names an unknown operation, and that is the error reported, not one
         // for the empty object on the next line.
         spit(d.file("wal-00000000000000000001.jsonl"), "{\"op\":\"nope\",\"ids\":[]}\n{}\n");
       },
       ErrorKind::Internal, "parse wal record failed: unknown variant `nope`"},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    prepare(dir);
    tc.damage(dir);
    // The listing taken before the load lets the test show that a failed load creates, removes and
    // renames nothing.
    auto before = listing(dir.path());
    auto r = load_from_path(dir.path());
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error().kind, tc.kind) << tc.name;
    // Only the prefix is compared, so any text the message adds after it may vary.
    EXPECT_EQ(r.error().message.substr(0, tc.message.size()), tc.message)
        << tc.name << ": " << r.error().message;
    EXPECT_EQ(listing(dir.path()), before) << tc.name << ": a load never writes";
  }
}

TEST(Load, IndexFilesLoadedOrRebuilt) {
  auto setup = [](const TempDir& dir) {
    Collection c = small_collection();
    c.insert({make_doc("a", 1, {1, 0}), make_doc("b", 2, {0, 1})});
    // Rebuilding before init_storage makes the snapshot include inverted_indexes.json.
    c.rebuild_in_memory_indexes();
    EXPECT_TRUE(init_storage(c, dir.path()).ok());
    // A marker only the file holds: proves the map came from the file.
    spit(dir.file("inverted_indexes.json"), R"({"x": {"eq_map": {"\u00021": ["a", "marker"]}}})");
  };
  {
    // A corrupt full-text file next to a valid inverted file: no error, the
    // inverted map comes from its file (range optimisation off when absent).
    TempDir dir;
    setup(dir);
    spit(dir.file("fts_indexes.json"), "{corrupt");
    Collection c = load_ok(dir.path());
    EXPECT_EQ(c.inverted_indexes.at("x").lookup_eq(1), (std::vector<std::string>{"a", "marker"}));
    EXPECT_FALSE(c.inverted_indexes.at("x").range_enabled);
    // Queries answer from the documents, not from the file's lists: "b"
    // (x = 2) is found although the file files nothing under 2, and the
    // file's "marker" names no document.
    Query q;
    q.field_name = "v";
    q.vector = std::vector<double>{1.0, 0.0};
    for (auto [x, expected] : {std::pair{1, "a"}, std::pair{2, "b"}}) {
      q.filter = std::map<std::string, Json>{{"x", x}};
      auto found = c.query(q, 10, 2);
      ASSERT_EQ(found.size(), 1u) << x;
      EXPECT_EQ(found[0].id, expected);
    }
  }
  // Both unparsable text and an entry missing eq_map make the inverted file unusable, so the
  // indexes come from the documents: a under 1, b under 2, and no marker.
  for (const char* inverted_text : {"{corrupt", R"({"x": {"range_enabled": true}})"}) {
    // Unreadable inverted file (and no usable full-text file): rebuilt.
    TempDir dir;
    setup(dir);
    spit(dir.file("inverted_indexes.json"), inverted_text);
    spit(dir.file("fts_indexes.json"), "{corrupt");
    Collection c = load_ok(dir.path());
    EXPECT_EQ(c.inverted_indexes.at("x").lookup_eq(1), (std::vector<std::string>{"a"}));
    EXPECT_EQ(c.inverted_indexes.at("x").lookup_eq(2), (std::vector<std::string>{"b"}));
  }
}

TEST(Load, EmptyIndexMapResetsAnExistingFile) {
  TempDir dir;
  Collection c = small_collection();
  c.insert({make_doc("a", 1)});
  c.rebuild_in_memory_indexes();
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  ASSERT_TRUE(exists(dir.file("inverted_indexes.json")));
  c.inverted_indexes.clear();  // the index was dropped
  // A checkpoint with an empty index map overwrites the old file with {} instead of leaving it, so
  // the dropped index does not come back on load.
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  EXPECT_EQ(slurp(dir.file("inverted_indexes.json")), "{}");
  EXPECT_TRUE(load_ok(dir.path()).inverted_indexes.empty());
}

TEST(Load, RoundTripOfEveryVectorVariantAndField) {
  TempDir dir;
  Collection c(indexed_schema());
  // The id holds non-ASCII characters and the nested field holds a string with a closing brace,
  // exercising escaping and the reader's handling of text inside strings.
  Doc d =
      make_doc("é世", Json::object({{"nested", Json::array({1, "}", nullptr})}}), {0.1f, -2.5e-8f});
  d.vectors["q8"] = DenseInt8{{1, -128, 127}, 0.25f};
  d.vectors["f16"] = DenseFp16{{15360, 0}};
  d.vectors["q4"] = DenseInt4{{0x2f}, 1.5f, 2};
  // Sparse values are doubles, so -1e300 fits where a 32-bit float would not.
  d.vectors["sp"] = SparseVec{{"t", 0.5}, {"u", -1e300}};
  d.fields["s"] = "line\nbreak \"quoted\"";
  // The unsigned maximum and a negative integer check that both integer kinds survive the trip
  // through text.
  d.fields["u"] = uint64_t{18446744073709551615ull};
  d.fields["i"] = int64_t{-5};
  d.score = 0.75;
  c.insert({d, make_doc("plain")});
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  // Comparing the serialized forms covers every document, vector and field at once.
  EXPECT_EQ(docs_json(load_ok(dir.path())), docs_json(c));
}

// All new segments are written before any is renamed: a failure while
// writing them leaves the previous layout whole.
TEST(Segments, FailedLayoutChangeLeavesPreviousFilesInPlace) {
  TempDir dir;
  Collection c = small_collection(2);
  for (int i = 0; i < 20; ++i) c.insert({make_doc("d" + std::to_string(i), i)});
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  const std::string seg0 = slurp(dir.file("docs-0.json")), seg1 = slurp(dir.file("docs-1.json"));

  // A directory in the way of docs-3.tmp makes creating the temporary file for the fourth new
  // segment fail.
  std::filesystem::create_directory(dir.file("docs-3.tmp"));  // blocks the last new segment
  c.option.segment_num = 4;
  auto st = checkpoint(c, dir.path());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "create temp file failed: Is a directory (os error 21)");
  // The existing segments are untouched and no docs-2.json was renamed into place, so the old
  // two-segment layout still loads all 20 documents.
  EXPECT_EQ(slurp(dir.file("docs-0.json")), seg0);
  EXPECT_EQ(slurp(dir.file("docs-1.json")), seg1);
  EXPECT_FALSE(exists(dir.file("docs-2.json")));
  EXPECT_EQ(load_ok(dir.path()).docs.size(), 20u);
}
