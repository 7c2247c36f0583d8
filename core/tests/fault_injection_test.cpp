// I/O failures at every step of the durable paths.
//
// For each operation (an append in every durability mode, checkpoints with
// one and four document files, a layout change, the first snapshot, a load,
// index creations that write index files, column additions with a backfill
// and column removals) a first run records every file system call the
// operation makes; then call k is made to fail, for every k and every fault
// that fits the call (EIO, ENOSPC, a short write). After each fault:
//   - a failure of a data write, sync, truncation or rename is reported: the
//     operation never says success when one of them failed — except after a
//     checkpoint's commit point, where the new snapshot already stands and
//     only the clean-up failed (a later open or checkpoint completes it);
//   - a write or a schema change that reported an error changed nothing in
//     memory, schema included;
//   - the directory loads, and holds exactly what memory holds (nothing
//     acknowledged lost, nothing refused kept);
//   - once the fault clears, writes, a checkpoint and a reopen work.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "db_test_util.h"
#include "fault_fs.h"
#include "tesk/engine/index/schema_json.h"
#include "tesk/engine/schema/index_ops.h"
#include "tesk/engine/db/snapshot.h"
#include "tesk/engine/storage/snapshot_commit.h"

using namespace tesk;
using namespace tesk::engine;
using namespace storage_test;
using namespace fault_fs;

namespace {

Doc fdoc(const std::string& id, int64_t x) {
  Doc d = make_doc(id, x, {static_cast<float>(x), 0.5f});
  d.fields["t"] = "word" + std::to_string(x % 3) + " text " + id;
  return d;
}

std::vector<Doc> fdocs(const std::string& prefix, int from, int n) {
  std::vector<Doc> out;
  for (int i = from; i < from + n; ++i) out.push_back(fdoc(prefix + std::to_string(i), i));
  return out;
}

// The schema, then every live document as compact JSON, vectors included,
// sorted (a load groups documents by file, so storage order may differ).
std::vector<std::string> contents(const Collection& c) {
  std::vector<std::string> out{collection_schema_to_json(c.schema)};
  c.docs.for_each_slot(
      [&](uint32_t slot, const Doc&) { out.push_back(doc_to_json(c.docs.materialize(slot))); });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> contents(const CollectionHandle& h) {
  return h.read([](const Collection& c) { return contents(c); });
}

DurabilitySettings durability(DurabilityMode mode, uint64_t interval = 1000) {
  DurabilitySettings s;
  s.mode = mode;
  s.checkpoint_interval = interval;
  return s;
}

CollectionOption with_segments(uint32_t n) {
  CollectionOption o;
  o.segment_num = n;
  return o;
}

struct Env {
  std::string path;
  std::optional<CollectionHandle> h;
  std::vector<std::string> expected;  // what a load must find (load scenario)
};

struct Scenario {
  const char* name;
  CollectionOption option;
  DurabilitySettings settings;
  // Runs on the real file system; leaves a handle in env.h, or none.
  std::function<void(Env&, const Scenario&)> setup;
  // The operation under test; may set env.h (create, load).
  std::function<Status(Env&)> op;
  bool is_write = false;       // a logged write: a failure must change nothing
  bool may_absorb = false;     // an automatic checkpoint: its failures are not reported
  bool is_schema_change = false;  // a failure must change nothing (it is not logged)
};

void open_new(Env& env, const Scenario& s) {
  auto h = create_and_open(env.path, text_vector_schema(), s.option, s.settings);
  ASSERT_TRUE(h.ok()) << h.error().message;
  env.h.emplace(std::move(*h));
}

// A collection with a snapshot of 4 documents and 2 more in the log.
void populated(Env& env, const Scenario& s) {
  open_new(env, s);
  ASSERT_TRUE(env.h->insert(fdocs("a", 0, 4)).ok());
  ASSERT_TRUE(env.h->flush().ok());
  ASSERT_TRUE(env.h->insert(fdocs("b", 0, 2)).ok());
}

std::vector<Scenario> scenarios() {
  auto write_op = [](Env& env) {
    std::vector<Doc> batch = fdocs("n", 0, 2);
    batch.push_back(fdoc("a1", 99));  // an upsert that replaces
    return env.h->upsert(std::move(batch));
  };
  // A change that is not logged: when it reports a failure, nothing changed.
  auto schema_change = [](Scenario s) {
    s.is_schema_change = true;
    return s;
  };
  // An insert is applied before its record's sync and taken back when the
  // sync fails: ids already stored and ids repeated in the batch chain
  // their slots, which the take-back must unlink.
  auto insert_op = [](Env& env) {
    std::vector<Doc> batch = fdocs("n", 0, 2);
    batch.push_back(fdoc("a1", 99));
    batch.push_back(fdoc("n0", 98));
    return env.h->insert(std::move(batch));
  };
  std::vector<Scenario> out;
  for (auto [name, mode] : {std::pair{"append always", DurabilityMode::Always},
                            std::pair{"append interval", DurabilityMode::Interval},
                            std::pair{"append manual", DurabilityMode::Manual}}) {
    out.push_back({name, {}, durability(mode), populated, write_op, true});
  }
  for (auto [name, mode] : {std::pair{"insert always", DurabilityMode::Always},
                            std::pair{"insert interval", DurabilityMode::Interval}}) {
    out.push_back({name, {}, durability(mode), populated, insert_op, true});
  }
  out.push_back({"first append of a segment", {}, durability(DurabilityMode::Always),
                 [](Env& env, const Scenario& s) {
                   populated(env, s);
                   if (env.h) {
                     ASSERT_TRUE(env.h->flush().ok());
                   }
                 },
                 [](Env& env) { return env.h->remove({"a0", "b1"}); }, true});
  out.push_back({"append with an automatic checkpoint", {}, durability(DurabilityMode::Always, 2),
                 populated, write_op, false, true});
  out.push_back({"checkpoint, one documents file", {}, durability(DurabilityMode::Always),
                 populated, [](Env& env) { return env.h->flush(); }});
  out.push_back({"checkpoint, four documents files", with_segments(4),
                 durability(DurabilityMode::Always), populated,
                 [](Env& env) { return env.h->flush(); }});
  out.push_back({"checkpoint changing one file to four", with_segments(4),
                 durability(DurabilityMode::Always),
                 [](Env& env, const Scenario& s) {
                   Scenario one_file = s;
                   one_file.option = {};
                   populated(env, one_file);
                   if (!env.h) return;
                   env.h.reset();
                   auto h = create_and_open(env.path, text_vector_schema(), with_segments(4),
                                            durability(DurabilityMode::Always));
                   ASSERT_TRUE(h.ok()) << h.error().message;
                   env.h.emplace(std::move(*h));
                 },
                 [](Env& env) { return env.h->flush(); }});
  out.push_back({"checkpoint changing four files to one", {}, durability(DurabilityMode::Always),
                 [](Env& env, const Scenario& s) {
                   Scenario four = s;
                   four.option = with_segments(4);
                   populated(env, four);
                   if (!env.h) return;
                   env.h.reset();
                   auto h = open(env.path, {}, /*reload=*/true, s.settings);  // one file again
                   ASSERT_TRUE(h.ok()) << h.error().message;
                   env.h.emplace(std::move(*h));
                 },
                 [](Env& env) { return env.h->flush(); }});
  out.push_back({"checkpoint changing two files to three", with_segments(3),
                 durability(DurabilityMode::Always),
                 [](Env& env, const Scenario& s) {
                   Scenario two = s;
                   two.option = with_segments(2);
                   populated(env, two);
                   if (!env.h) return;
                   env.h.reset();
                   auto h = create_and_open(env.path, text_vector_schema(), with_segments(3),
                                            s.settings);
                   ASSERT_TRUE(h.ok()) << h.error().message;
                   env.h.emplace(std::move(*h));
                 },
                 [](Env& env) { return env.h->flush(); }});
  out.push_back({"first snapshot", with_segments(2), durability(DurabilityMode::Always),
                 [](Env& env, const Scenario&) {
                   // What the directory holds once the first snapshot stands.
                   env.expected = {collection_schema_to_json(text_vector_schema())};
                 },
                 [](Env& env) {
                   auto h = create_and_open(env.path, text_vector_schema(), with_segments(2),
                                            durability(DurabilityMode::Always));
                   if (!h.ok()) return Status(std::move(h).error());
                   env.h.emplace(std::move(*h));
                   return Status::OK();
                 }});
  out.push_back({"load", {}, durability(DurabilityMode::Always),
                 [](Env& env, const Scenario& s) {
                   populated(env, s);
                   if (!env.h) return;
                   env.expected = contents(*env.h);
                   env.h.reset();
                 },
                 [](Env& env) {
                   auto h = open(env.path, {}, /*reload=*/true, durability(DurabilityMode::Always));
                   if (!h.ok()) return Status(std::move(h).error());
                   env.h.emplace(std::move(*h));
                   return Status::OK();
                 }});
  for (auto [name, column, meta] :
       {std::tuple{"create inverted index", "x", Json::object({{"type", 10}})},
        std::tuple{"create full-text index", "t",
                   Json::object({{"type", 11}, {"tokenizer_name", "whitespace"}})}}) {
    out.push_back(schema_change(
        {name, {}, durability(DurabilityMode::Always), populated, [column, meta](Env& env) {
           std::string dir = env.path;
           return env.h->run_schema_change(
               [&](Collection& c) { return create_index(c, column, meta, 0, dir); });
         }}));
  }
  out.push_back(schema_change({"add_column with a backfill",
                               {},
                               durability(DurabilityMode::Always),
                               populated,
                               [](Env& env) {
                                 return env.h->run_schema_change([](Collection& c) {
                                   return add_field_column_with_backfill(
                                       c, FieldSchema{"e", DataType::Int64, true, std::nullopt},
                                       Json(7));
                                 });
                               }}));
  out.push_back(schema_change({"add a vector column with a backfill, two files", with_segments(2),
                               durability(DurabilityMode::Always), populated, [](Env& env) {
                                 return env.h->run_schema_change([](Collection& c) {
                                   return add_vector_column_with_backfill(
                                       c, VectorSchema{"w", DataType::VectorFp32, 2, std::nullopt},
                                       Json::array({1, 2}));
                                 });
                               }}));
  out.push_back(schema_change({"drop_column",
                               {},
                               durability(DurabilityMode::Always),
                               [](Env& env, const Scenario& s) {
                                 populated(env, s);
                                 if (!env.h) return;
                                 Status indexed = env.h->run_schema_change([](Collection& c) {
                                   return create_index(c, "x", Json::object({{"type", 10}}), 0);
                                 });
                                 ASSERT_TRUE(indexed.ok());
                                 ASSERT_TRUE(env.h->upsert(fdocs("c", 0, 2)).ok());
                               },
                               [](Env& env) { return env.h->drop_column("x"); }}));
  return out;
}

std::vector<std::string> on_disk(const std::string& path, std::string* error) {
  auto loaded = load_from_path(path);
  if (!loaded.ok()) {
    *error = loaded.error().message;
    return {};
  }
  return contents(loaded->collection);
}

// The rename of a checkpoint's commit record: from there on the new snapshot
// stands.
bool is_commit_point(const Call& c) {
  return c.kind == Kind::Rename && c.path.ends_with("/snapshot-commit.tmp");
}

struct Figures {
  size_t calls = 0, trials = 0, reported = 0, absorbed = 0;
};

// One fault: set up, fail call k, check, recover. Returns whether the
// operation reported the fault.
//
// `after_commit`: the call comes after the commit point of a checkpoint.
void run_trial(const Scenario& s, const std::string& path, size_t k, Fault fault,
               const Call& expected_call, bool after_commit, Figures& fig) {
  SCOPED_TRACE(std::string(s.name) + ": call " + std::to_string(k) + " (" +
               expected_call.describe() + ") fails with " + fault_name(fault));
  Env env{path, std::nullopt, {}};
  s.setup(env, s);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::string> before = env.h ? contents(*env.h) : env.expected;

  FaultyFileSystem fs(k, fault);
  Status st;
  {
    Installed installed(&fs);
    st = s.op(env);
  }
  ++fig.trials;
  const Call* failed = fs.failed();
  ASSERT_NE(failed, nullptr) << "the operation made fewer calls than when it was counted";
  ASSERT_EQ(failed->describe(), expected_call.describe()) << "the calls are not deterministic";
  if (st.ok()) {
    ++fig.absorbed;
    EXPECT_TRUE(s.may_absorb || after_commit || !failed->must_report())
        << "a failed " << failed->describe() << " was reported as success";
  } else {
    ++fig.reported;
    if (s.is_write || s.is_schema_change) {
      EXPECT_EQ(contents(*env.h), before) << "a refused operation changed memory";
    }
  }

  // The directory loads and holds what memory holds.
  std::string load_error;
  std::vector<std::string> disk = on_disk(path, &load_error);
  if (env.h) {
    ASSERT_EQ(load_error, "");
    EXPECT_EQ(disk, contents(*env.h))
        << "memory and directory disagree after: " << db_test::outcome(st);
  } else if (load_error.empty()) {
    EXPECT_EQ(disk, before);
  }

  // The fault clears: the operation or a reopen works, then writes work.
  if (!env.h) {
    Status again = s.op(env);
    ASSERT_TRUE(again.ok()) << db_test::outcome(again);
    EXPECT_EQ(contents(*env.h), before);
  }
  ASSERT_TRUE(env.h->upsert(fdocs("later", 0, 1)).ok());
  ASSERT_TRUE(env.h->flush().ok());
  std::vector<std::string> now = contents(*env.h);
  EXPECT_EQ(on_disk(path, &load_error), now) << load_error;
  env.h.reset();
  auto reopened = open(path, {}, /*reload=*/true, s.settings);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  EXPECT_EQ(contents(*reopened), now);
  ASSERT_TRUE(reopened->insert(fdocs("later", 1, 1)).ok());
  EXPECT_EQ(on_disk(path, &load_error), contents(*reopened)) << load_error;
}

}  // namespace

TEST(FaultInjection, EveryFailingCallIsReportedAndLosesNothing) {
  TempDir dir;
  size_t total_trials = 0;
  int n = 0;
  for (const Scenario& s : scenarios()) {
    // Count the calls of a clean run.
    std::string path = dir.file("count" + std::to_string(n++)) + "/c";
    std::vector<Call> calls;
    {
      Env env{path, std::nullopt, {}};
      s.setup(env, s);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      FaultyFileSystem counting(0, Fault::Eio);
      {
        Installed installed(&counting);
        Status st = s.op(env);
        ASSERT_TRUE(st.ok()) << s.name << ": " << db_test::outcome(st);
      }
      calls = counting.calls();
      env.h.reset();
      ASSERT_TRUE(destroy(path).ok());
    }
    Figures fig;
    fig.calls = calls.size();
    bool after_commit = false;
    for (size_t k = 1; k <= calls.size(); ++k) {
      for (Fault f : {Fault::Eio, Fault::Enospc, Fault::Short}) {
        if (!fits(f, calls[k - 1])) continue;
        std::string trial = dir.file("t" + std::to_string(n++)) + "/c";
        run_trial(s, trial, k, f, calls[k - 1], after_commit, fig);
        (void)destroy(trial);
        if (::testing::Test::HasFatalFailure()) return;
      }
      if (is_commit_point(calls[k - 1])) after_commit = true;
    }
    std::printf("[ faults ] %-40s %3zu calls, %4zu faults injected: %4zu reported, %3zu absorbed\n",
                s.name, fig.calls, fig.trials, fig.reported, fig.absorbed);
    total_trials += fig.trials;
  }
  std::printf("[ faults ] %zu faults injected in total\n", total_trials);
}

// The faults the walk above found, kept by name: a failed rename in the
// middle of a change of the documents layout left a mix of old and new
// files that lost documents, and a failed removal of docs-0.json after a
// switch to docs.json was ignored, so the old segments loaded without the
// pruned log.
TEST(FaultInjection, InterruptedLayoutChangeLosesNothing) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"checkpoint changing one file to four", "rename docs-2.tmp"},
      {"checkpoint changing two files to three", "rename docs-1.tmp"},
      {"checkpoint changing four files to one", "unlink docs-0.json"},
  };
  int n = 0;
  for (const auto& [name, call] : cases) {
    const std::vector<Scenario> all = scenarios();
    auto s = std::find_if(all.begin(), all.end(),
                          [&](const Scenario& x) { return x.name == name; });
    ASSERT_NE(s, all.end()) << name;
    std::string count_path = dir.file("count" + std::to_string(n++)) + "/c";
    Env env{count_path, std::nullopt, {}};
    s->setup(env, *s);
    FaultyFileSystem counting(0, Fault::Eio);
    {
      Installed installed(&counting);
      ASSERT_TRUE(s->op(env).ok());
    }
    env.h.reset();
    (void)destroy(count_path);
    const auto& calls = counting.calls();
    auto it = std::find_if(calls.begin(), calls.end(),
                           [&](const Call& c) { return c.describe() == call; });
    ASSERT_NE(it, calls.end()) << name << ": no call " << call;
    Figures fig;
    std::string trial = dir.file("t" + std::to_string(n++)) + "/c";
    bool after_commit = std::any_of(calls.begin(), it, is_commit_point);
    run_trial(*s, trial, static_cast<size_t>(it - calls.begin()) + 1, Fault::Eio, *it, after_commit,
              fig);
    (void)destroy(trial);
    EXPECT_EQ(fig.reported, 1u) << name;
  }
}
