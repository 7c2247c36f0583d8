// A process killed at any point of a checkpoint.
//
// Each scenario leaves a collection with a snapshot and records in the log,
// then runs one operation that ends with a checkpoint: a flush of indexed
// documents, a change of the documents layout, and each schema and index
// operation. A first run records the operation's file system calls and what
// a fresh load finds afterwards (the new state); the directory before the
// operation loads as the old state. Then, for every call k, the operation
// runs again on a file system that dies at call k (that call and every later
// one do nothing), and a fresh load — read-only first, then writable, then
// read-only again — must find the old state or the new state entirely:
// schema, every document with its count per id, and both index maps. A
// writer then works on the directory as usual.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "db_test_util.h"
#include "fault_fs.h"
#include "tesk/engine/index/schema_json.h"
#include "tesk/engine/schema/index_ops.h"
#include "tesk/engine/schema/schema_ops.h"
#include "tesk/engine/db/snapshot.h"

using namespace tesk;
using namespace tesk::engine;
using namespace storage_test;
using namespace fault_fs;

namespace {

Doc cdoc(const std::string& id, int64_t x) {
  Doc d = make_doc(id, x, {static_cast<float>(x), 0.25f});
  d.fields["t"] = "word" + std::to_string(x % 3) + " text " + id;
  return d;
}

std::vector<Doc> cdocs(const std::string& prefix, int from, int n, int x_offset = 0) {
  std::vector<Doc> out;
  for (int i = from; i < from + n; ++i)
    out.push_back(cdoc(prefix + std::to_string(i), i + x_offset));
  return out;
}

// Everything a load decides: the schema, the documents (sorted, so a
// repeated id shows as repeated lines) and both index maps.
struct State {
  std::string schema;
  std::vector<std::string> docs;
  std::string inverted;
  std::string fts;
  bool operator==(const State&) const = default;
};

State state_of(const Collection& c) {
  State s;
  s.schema = collection_schema_to_json(c.schema, false);
  c.docs.for_each_slot(
      [&](uint32_t slot, const Doc&) { s.docs.push_back(doc_to_json(c.docs.materialize(slot))); });
  std::sort(s.docs.begin(), s.docs.end());
  s.inverted = inverted_indexes_to_json(c.inverted_indexes, false);
  s.fts = fts_indexes_to_json(c.fts_indexes, false);
  return s;
}

std::string describe(const State& s) {
  std::string out = "schema " + s.schema + "\n" + std::to_string(s.docs.size()) + " documents";
  for (size_t i = 0; i < s.docs.size() && i < 3; ++i) out += "\n  " + s.docs[i];
  return out + "\ninverted " + s.inverted.substr(0, 200) + "\nfts " + s.fts.substr(0, 200);
}

Result<State> load_state(const std::string& path) {
  auto loaded = load_from_path(path);
  if (!loaded.ok()) return std::move(loaded).error();
  return state_of(loaded->collection);
}

struct Case {
  const char* name;
  CollectionOption option;
  // Leaves the collection open in `h` with changes in the log.
  std::function<void(const std::string& path, std::optional<CollectionHandle>& h)> setup;
  std::function<Status(CollectionHandle& h)> op;
};

CollectionOption segments(uint32_t n) {
  CollectionOption o;
  o.segment_num = n;
  return o;
}

// A snapshot of twelve documents with an inverted index on "x" and a
// full-text index on "t", then log
// records that replace some documents, delete one, insert new ones and insert
// an id twice.
void populate(const std::string& path, const CollectionOption& option,
              std::optional<CollectionHandle>& h) {
  auto opened = create_and_open(path, text_vector_schema(), option, db_test::settings());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  h.emplace(std::move(*opened));
  ASSERT_TRUE(h->insert(cdocs("a", 0, 12)).ok());
  ASSERT_TRUE(h->run_schema_change([](Collection& c) {
                 return create_index(c, "x", Json::object({{"type", 10}}), 0);
               }).ok());
  ASSERT_TRUE(h->run_schema_change([](Collection& c) {
                 return create_index(
                     c, "t", Json::object({{"type", 11}, {"tokenizer_name", "whitespace"}}), 0);
               }).ok());
  ASSERT_TRUE(h->upsert(cdocs("a", 0, 4, 100)).ok());
  ASSERT_TRUE(h->remove({"a5"}).ok());
  ASSERT_TRUE(h->insert(cdocs("b", 0, 3)).ok());
  ASSERT_TRUE(h->insert({cdoc("a7", 7)}).ok());  // a7 now stored twice
  ASSERT_TRUE(h->update({make_doc("a8", 800)}).ok());
}

std::vector<Case> cases() {
  auto setup = [](CollectionOption option) {
    return [option](const std::string& path, std::optional<CollectionHandle>& h) {
      populate(path, option, h);
    };
  };
  std::vector<Case> out;
  out.push_back({"flush", {}, setup({}), [](CollectionHandle& h) { return h.flush(); }});
  out.push_back({"flush of four documents files", segments(4), setup(segments(4)),
                 [](CollectionHandle& h) { return h.flush(); }});
  out.push_back({"flush changing one file to three", segments(3),
                 [](const std::string& path, std::optional<CollectionHandle>& h) {
                   populate(path, {}, h);
                   if (::testing::Test::HasFatalFailure()) return;
                   h->db().modify_unlogged([](Collection& c) { c.option.segment_num = 3; });
                 },
                 [](CollectionHandle& h) { return h.flush(); }});
  out.push_back({"add_column with a backfill", {}, setup({}), [](CollectionHandle& h) {
                   return h.run_schema_change([](Collection& c) {
                     return add_field_column_with_backfill(
                         c, FieldSchema{"e", DataType::Int64, true, std::nullopt}, Json(42));
                   });
                 }});
  out.push_back({"add a vector column with a backfill", segments(2), setup(segments(2)),
                 [](CollectionHandle& h) {
                   return h.run_schema_change([](Collection& c) {
                     return add_vector_column_with_backfill(
                         c, VectorSchema{"w", DataType::VectorFp32, 3, std::nullopt},
                         Json::array({1, 2, 3}));
                   });
                 }});
  out.push_back({"drop_column of an indexed field", {}, setup({}), [](CollectionHandle& h) {
                   return h.drop_column("x");
                 }});
  out.push_back(
      {"drop_index", {}, setup({}), [](CollectionHandle& h) { return h.drop_index("t"); }});
  out.push_back(
      {"create_index", {}, setup({}), [](CollectionHandle& h) {
         return h.run_schema_change([](Collection& c) {
           return create_index(
               c, "v",
               Json::object(
                   {{"type", "hnsw"}, {"metric_type", 1}, {"m", 4}, {"ef_construction", 16}}),
               0);
         });
       }});
  out.push_back({"alter_column renaming a field", {}, setup({}), [](CollectionHandle& h) {
                   return h.run_schema_change([](Collection& c) {
                     return alter_column(c, "t", std::string("title"), {});
                   });
                 }});
  return out;
}

// Runs the case's operation on `fs` (nullptr: the real file system).
Status run_op(const Case& c, CollectionHandle& h, FaultyFileSystem* fs) {
  if (!fs) return c.op(h);
  Installed installed(fs);
  return c.op(h);
}

struct Outcome {
  size_t old_state = 0, new_state = 0;
};

void check_after_crash(const Case& c, const std::string& path, size_t k, const Call& call,
                       const State& old_state, const State& new_state, Outcome& tally) {
  SCOPED_TRACE(std::string(c.name) + ": killed at call " + std::to_string(k) + " (" +
               call.describe() + ")");
  // The read-only view of the killed directory writes nothing and sees the
  // same state as a writer that repairs it.
  std::vector<std::string> before = listing(path);
  auto seen = load_state(path);
  ASSERT_TRUE(seen.ok()) << seen.error().message;
  EXPECT_EQ(listing(path), before) << "a read-only load wrote the directory";
  bool is_old = *seen == old_state, is_new = *seen == new_state;
  EXPECT_TRUE(is_old || is_new) << "a mix of the old and the new snapshot:\n"
                                << describe(*seen) << "\n--- old:\n"
                                << describe(old_state) << "\n--- new:\n"
                                << describe(new_state);
  tally.old_state += is_old && !is_new;
  tally.new_state += is_new;

  // A crash never looks like a lost log segment: the segment a manifest
  // names as active is created before any manifest names it.
  auto loaded = load_from_path(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->warnings.empty()) << loaded->warnings.front();

  auto h = open(path, c.option, /*reload=*/true, db_test::settings());
  ASSERT_TRUE(h.ok()) << h.error().message;
  EXPECT_EQ(h->read([](const Collection& coll) { return state_of(coll); }), *seen);
  auto again = load_state(path);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, *seen) << "the writable open changed what the directory holds";

  // Writing goes on as usual.
  ASSERT_TRUE(h->insert(cdocs("later", 0, 2)).ok());
  ASSERT_TRUE(h->flush().ok());
  State now = h->read([](const Collection& coll) { return state_of(coll); });
  auto reloaded = load_state(path);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message;
  EXPECT_EQ(*reloaded, now);
}

}  // namespace

TEST(FaultInjection, KilledCheckpointLeavesTheOldOrTheNewSnapshot) {
  TempDir dir;
  int n = 0;
  size_t total = 0;
  for (const Case& c : cases()) {
    // A clean run: the calls, the old and the new state.
    std::string count_path = dir.file("count" + std::to_string(n++)) + "/c";
    std::optional<CollectionHandle> h;
    c.setup(count_path, h);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << c.name;
    auto old_state = load_state(count_path);
    ASSERT_TRUE(old_state.ok()) << old_state.error().message;
    FaultyFileSystem counting(0, Fault::Eio);
    Status st = run_op(c, *h, &counting);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
    h.reset();
    auto new_state = load_state(count_path);
    ASSERT_TRUE(new_state.ok()) << new_state.error().message;
    ASSERT_NE(*new_state, *old_state) << c.name << ": the operation changed nothing";
    (void)destroy(count_path);

    Outcome tally;
    const std::vector<Call> calls = counting.calls();
    for (size_t k = 1; k <= calls.size(); ++k) {
      std::string path = dir.file("t" + std::to_string(n++)) + "/c";
      std::optional<CollectionHandle> victim;
      c.setup(path, victim);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      FaultyFileSystem dying(k, Fault::Crash);
      (void)run_op(c, *victim, &dying);
      victim.reset();  // the process is gone
      check_after_crash(c, path, k, calls[k - 1], *old_state, *new_state, tally);
      (void)destroy(path);
      if (::testing::Test::HasFatalFailure()) return;
    }
    std::printf("[ crashes ] %-36s %3zu kill points: %3zu old state, %3zu new state\n", c.name,
                calls.size(), tally.old_state, tally.new_state);
    total += calls.size();
  }
  std::printf("[ crashes ] %zu kill points in total\n", total);
}
