// The database layer without Python: lock protocol across processes,
// registry sharing, stale and removed states, crash recovery, checkpoint
// timing, and the lifecycle functions.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "db_test_util.h"
#include "tesk/engine/index/schema_json.h"
#include "tesk/engine/db/messages.h"
#include "tesk/engine/db/registry.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/storage/file_system.h"
#include "tesk/engine/storage/manifest.h"
#include "tesk/engine/db/snapshot.h"
#include "tesk/engine/storage/wal.h"

using namespace tesk;
using namespace tesk::engine;
using namespace storage_test;
using namespace db_test;

namespace {

// Reads the manifest from disk rather than from memory, so a test can tell whether a checkpoint
// reached the directory; a failed read is flagged by EXPECT_TRUE and yields a default Manifest so
// the test keeps going.
Manifest manifest_of(const std::string& dir) {
  auto m = read_manifest(dir);
  EXPECT_TRUE(m.ok());
  return m.ok() ? m->manifest : Manifest{};
}

// One document per id, all with the same x and the same two-component vector; ids are not
// deduplicated, so a repeated id gives a repeated document.
std::vector<Doc> docs(std::initializer_list<const char*> ids, int64_t x = 1) {
  std::vector<Doc> out;
  for (const char* id : ids) out.push_back(make_doc(id, x, {0.5f, 1.5f}));
  return out;
}

// The set drops order and duplicates, so comparisons made with it check only which ids are stored,
// not how many copies.
std::set<std::string> stored_ids(const CollectionHandle& h) {
  std::set<std::string> out;
  h.read([&](const Collection& c) { c.docs.for_each([&](const Doc& d) { out.insert(d.id); }); });
  return out;
}

}  // namespace

// ---------------------------------------------------------------- lock protocol

TEST(ProcessLock, ConflictsAcrossProcessesAreReportedAtOnce) {
  TempDir dir;
  std::string path = dir.file("c");
  // The child processes open through this other spelling, and the expected messages quote it with
  // debug_quote.
  std::string again = spelled_again(path);
  auto writer = create_and_open(path, schema(), {}, settings());
  ASSERT_TRUE(writer.ok()) << writer.error().message;

  // A writer holds the lock: another process can neither write nor read.
  EXPECT_EQ(in_child([&] { return outcome(open(again, {}, false, settings())); }),
            "Collection at " + debug_quote(again) +
                " is already open by another process (flock error: Resource temporarily "
                "unavailable (os error 11)). Close all other processes before reopening.");
  // A read-only open in another process is refused as well, with a message that says to wait
  // rather than to close processes; both refusals report a would-block error, so the child gets
  // its answer at once instead of hanging on the lock.
  EXPECT_EQ(in_child([&] { return outcome(open(again, read_only_option(), false, settings())); }),
            "Collection at " + debug_quote(again) +
                " is locked for writing by another process (flock error: lock acquisition "
                "failed because the operation would block). Wait for the writer to finish "
                "before reading.");
  // Within this process the conflicting open is refused too, and the kind is InvalidArgument.
  auto conflict = open(again, {}, false, settings());
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().kind, ErrorKind::InvalidArgument);

  // Dropping the last handle releases the lock; the state stays registered.
  writer = Error::internal("dropped");
  // Assigning an error to writer drops its handle; the child can then open for writing and sees a
  // count of 0, since nothing was inserted.
  EXPECT_EQ(in_child([&] {
              auto h = open(again, {}, false, settings());
              return h.ok() ? std::to_string(h->count()) : h.error().message;
            }),
            "0");
  // The registry entry outlives every handle, and it is found under path even though the child
  // opened through another spelling.
  EXPECT_NE(registry_lookup(path), nullptr);

  // Readers share: two read-only processes, then a writer is refused.
  auto reader = open(path, read_only_option(), false, settings());
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  // The child's read-only open succeeds beside this process's reader, but its write open through
  // the trailing-slash spelling is refused, because the other process still holds a read-only
  // handle.
  EXPECT_EQ(in_child([&] {
              auto r = open(again, read_only_option(), false, settings());
              if (!r.ok()) return r.error().message;
              std::string w = outcome(open(again + "/", {}, false, settings()));
              return w.find("already open by another process") != std::string::npos
                         ? std::string("refused")
                         : w;
            }),
            "refused");
}

TEST(ProcessLock, InProcessSharingAndTheReadOnlyFirstRule) {
  TempDir dir;
  std::string path = dir.file("c");
  {
    auto w = create_and_open(path, schema(), {}, settings());
    ASSERT_TRUE(w.ok());
    // A reader after a writer shares the writer's state and exclusive lock.
    auto r = open(path, read_only_option(), false, settings());
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Both handles point at one Database object, so the reader sees the writer's inserts without
    // any reload.
    EXPECT_EQ(&r->db(), &w->db());
    ASSERT_TRUE(w->insert(docs({"a"})).ok());
    EXPECT_EQ(r->count(), 1u);
    EXPECT_EQ(outcome(r->insert(docs({"b"}))), "collection is read-only");
    // Writes and flushes through a read-only handle fail with InvalidArgument, not Internal.
    EXPECT_EQ(r->insert(docs({"b"})).error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(outcome(r->flush()), "collection is read-only");
    // The writer keeps applying its writes while the reader shares the state.
    ASSERT_TRUE(w->insert(docs({"c"})).ok());
    EXPECT_EQ(r->count(), 2u);
  }
  // This is the reverse order of the block above: once a read-only handle is opened first, a write
  // open in the same process is refused with InvalidArgument.
  auto r = open(path, read_only_option(), true, settings());
  ASSERT_TRUE(r.ok());
  auto w = open(path, {}, false, settings());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(w.error().message, "Collection at " + debug_quote(path) +
                                   " is already open as read-only in this process. Close all "
                                   "read-only handles before opening for writing.");
}

TEST(ProcessLock, LockPathFailuresAreInternal) {
  TempDir dir;
  // A regular file sits where a parent directory is needed, so directory creation fails; the error
  // kind is Internal, unlike a lock conflict.
  spit(dir.file("file"), "x");
  auto r = open(dir.file("file") + "/c", {}, false, settings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);
  // rfind with position 0 returns 0 only if the message starts with the prefix.
  EXPECT_EQ(r.error().message.rfind("create_dir_all failed: ", 0), 0u) << r.error().message;
}

// ---------------------------------------------------------------- registry

TEST(Registry, HandlesShareStateButCountSeparately) {
  TempDir dir;
  std::string path = dir.file("c");
  auto a = create_and_open(path, schema(), {}, settings(DurabilityMode::Manual));
  auto b = open(path, {}, false, settings(DurabilityMode::Manual));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->insert(docs({"x"})).ok());
  EXPECT_EQ(b->get("x")->id, "x");
  // Each handle counts only the log operations it performed itself: the insert through a counts 1,
  // and b counts 0.
  EXPECT_EQ(a->stats().wal_ops_since_checkpoint, 1u);
  EXPECT_EQ(b->stats().wal_ops_since_checkpoint, 0u);
  // The flush through b checkpoints the shared state, yet a's own counter stays at 1, while the
  // active segment moves from 1 to 2.
  ASSERT_TRUE(b->flush().ok());
  EXPECT_EQ(a->stats().wal_ops_since_checkpoint, 1u);
  EXPECT_EQ(a->stats().wal_active_seq, 2u);
}

TEST(Registry, ReplacedAndDestroyedStatesAreStale) {
  TempDir dir;
  std::string path = dir.file("c");
  auto old = create_and_open(path, schema(), {}, settings());
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(old->insert(docs({"a"})).ok());
  // An open with reload replaces the registered state, which marks the state that old still holds
  // as stale.
  auto fresh = open(path, {}, true, settings());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(old->db().stale());
  std::string stale =
      "collection state is stale: " + debug_quote(path) + " was reopened or destroyed";
  // Every kind of write is refused; reads keep answering.
  EXPECT_EQ(outcome(old->insert(docs({"b"}))), stale);
  EXPECT_EQ(outcome(old->remove({"a"})), stale);
  EXPECT_EQ(outcome(old->delete_by_filter("x == 1")), stale);
  EXPECT_EQ(outcome(old->flush()), stale);
  EXPECT_EQ(outcome(old->drop_index("x")), stale);
  // Stale-state refusals are Internal errors.
  EXPECT_EQ(old->insert(docs({"b"})).error().kind, ErrorKind::Internal);
  // Reads on the stale state still answer from its own memory, which holds the one document.
  EXPECT_EQ(old->count(), 1u);
  EXPECT_EQ(fresh->count(), 1u);

  // destroy makes fresh's state stale as well, and removes the directory.
  ASSERT_TRUE(destroy(path).ok());
  EXPECT_EQ(outcome(fresh->insert(docs({"c"}))), stale);
  EXPECT_EQ(outcome(fresh->flush()), stale);
  EXPECT_FALSE(exists(path));
}

// ---------------------------------------------------------------- removed directory

TEST(RemovedDirectory, WritesFailAndNothingIsRecreated) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> remove;
  };
  const Case cases[] = {
      {"removed by hand while another process's destroy is refused",
       [](const std::string& p) {
         // The child's destroy is refused because this process holds the lock; only after that is
         // the directory deleted by hand.
         EXPECT_EQ(in_child([&] { return outcome(destroy(spelled_again(p))); }),
                   "failed to destroy collection: in use by another process: " +
                       debug_quote(spelled_again(p)));
         std::filesystem::remove_all(p);
       }},
      {"removed and replaced by an empty directory",
       [](const std::string& p) {
         std::filesystem::remove_all(p);
         std::filesystem::create_directory(p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("c");
    auto h = create_and_open(path, schema(), {}, settings(DurabilityMode::Always, 1));
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(h->insert(docs({"a"})).ok());
    ASSERT_TRUE(h->insert(docs({"b"})).ok());  // the log file is open now
    c.remove(path);
    // The listing taken now, or an empty one if the directory is gone, lets the test prove that
    // the refused calls created no files and did not recreate the directory.
    std::vector<std::string> before = exists(path) ? listing(path) : std::vector<std::string>{};
    std::string removed = "collection directory was removed: " + debug_quote(path);
    EXPECT_EQ(outcome(h->insert(docs({"c"}))), removed);
    EXPECT_EQ(h->insert(docs({"c"})).error().kind, ErrorKind::Internal);
    EXPECT_EQ(outcome(h->remove({"a"})), removed);
    EXPECT_EQ(outcome(h->delete_by_filter("x == 1")), removed);
    EXPECT_EQ(outcome(h->flush()), removed);
    // drop_column is refused as well, before it changes the schema.
    EXPECT_EQ(outcome(h->drop_column("x")), removed);
    // Nothing was applied and nothing was written.
    EXPECT_EQ(stored_ids(*h), (std::set<std::string>{"a", "b"}));
    // The schema still holds its single field, so the refused drop_column left memory untouched.
    EXPECT_TRUE(h->read([](const Collection& c) { return c.schema.fields.size() == 1; }));
    EXPECT_EQ(exists(path) ? listing(path) : std::vector<std::string>{}, before);
  }
}

// ---------------------------------------------------------------- another process wrote

TEST(Reopen, AFreshLockReloadsWhatAnotherProcessWrote) {
  struct Case {
    const char* name;
    bool flush;
  };
  // The child's write must be picked up both when it exists only in the log and when it has been
  // checkpointed.
  for (Case c : {Case{"log only", false}, Case{"checkpointed", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("c");
    {
      auto h = create_and_open(path, schema(), {}, settings());
      ASSERT_TRUE(h.ok());
      ASSERT_TRUE(h->insert(docs({"mine"})).ok());
    }
    EXPECT_EQ(in_child([&] {
                auto h = open(spelled_again(path), {}, false, settings());
                if (!h.ok()) return h.error().message;
                Status st = h->insert(docs({"theirs"}));
                if (st.ok() && c.flush) st = h->flush();
                return outcome(st);
              }),
              "ok");
    // The open needs no reload flag to see the child's document: taking the lock again loads what
    // the other process wrote.
    auto h = open(path, {}, false, settings());
    ASSERT_TRUE(h.ok()) << h.error().message;
    EXPECT_EQ(stored_ids(*h), (std::set<std::string>{"mine", "theirs"}));
    // After a flush and a reload from disk, the merged set of documents is still there.
    ASSERT_TRUE(h->flush().ok());
    auto back = open(path, {}, true, settings());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(stored_ids(*back), (std::set<std::string>{"mine", "theirs"}));
  }
}

TEST(Reopen, UnchangedDirectoryAndLiveHandlesKeepTheRegisteredState) {
  TempDir dir;
  std::string path = dir.file("c");
  {
    auto h = create_and_open(path, schema(), {}, settings(DurabilityMode::Always, 2));
    ASSERT_TRUE(h.ok());
    // Appends and a checkpoint of this process are not "changes by others".
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(h->insert(docs({id})).ok());
  }
  // This is the state the closed handle left in the registry; an open without reload reuses it
  // because only this process changed the directory.
  std::shared_ptr<Database> registered = registry_lookup(path);
  auto h = open(path, {}, false, settings());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(&h->db(), registered.get());
  EXPECT_FALSE(registered->stale());
}

// ---------------------------------------------------------------- checkpoints

TEST(Checkpoint, TimingPerDurabilityMode) {
  struct Case {
    const char* name;
    DurabilitySettings settings;
    int writes;
    uint64_t active_after;  // manifest's active segment after the writes
  };
  // An empty optional means that threshold is not set.
  auto with = [](DurabilityMode m, uint64_t interval, std::optional<uint64_t> ops,
                 std::optional<uint64_t> bytes) {
    DurabilitySettings s;
    s.mode = m;
    s.checkpoint_interval = interval;
    s.max_wal_ops = ops;
    s.max_wal_bytes = bytes;
    return s;
  };
  // The active segment starts at 1 and each checkpoint adds one: Always or Interval with interval
  // 3 checkpoints after writes 3 and 6, giving 3; interval 0 checkpoints after each of 4 writes,
  // giving 5; Manual without thresholds stays at 1; max_wal_ops 4 fires after writes 4 and 8,
  // giving 3; a byte limit of 1 fires on each of 3 writes, giving 4; max_wal_ops 2 fires at writes
  // 2 and 4, before an interval of 100.
  const Case cases[] = {
      {"always, every third", with(DurabilityMode::Always, 3, {}, {}), 7, 3},
      {"interval, every third", with(DurabilityMode::Interval, 3, {}, {}), 6, 3},
      {"interval 0 acts as 1", with(DurabilityMode::Interval, 0, {}, {}), 4, 5},
      {"manual without thresholds", with(DurabilityMode::Manual, 1, {}, {}), 10, 1},
      {"manual, max_wal_ops", with(DurabilityMode::Manual, 1, 4, {}), 9, 3},
      {"manual, max_wal_bytes", with(DurabilityMode::Manual, 1, {}, 1), 3, 4},
      {"always, ops before interval", with(DurabilityMode::Always, 100, 2, {}), 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto h = create_and_open(dir.file("c"), schema(), {}, c.settings);
    ASSERT_TRUE(h.ok());
    for (int i = 0; i < c.writes; ++i) {
      ASSERT_TRUE(h->insert(docs({"d"})).ok());
    }
    EXPECT_EQ(manifest_of(dir.file("c")).wal_active_seq, c.active_after);
  }
}

TEST(Checkpoint, FailedAutomaticCheckpointDoesNotFailTheWrite) {
  TempDir dir;
  std::string path = dir.file("c");
  auto h = create_and_open(path, schema(), {}, settings(DurabilityMode::Always, 1));
  ASSERT_TRUE(h.ok());
  // The documents file cannot be replaced while its temporary name is taken
  // by a directory.
  std::filesystem::create_directory(dir.file("c/docs.tmp"));
  // Both inserts succeed even though their automatic checkpoints fail; the manifest stays at
  // segment 1 and both operations remain counted.
  ASSERT_TRUE(h->insert(docs({"a"})).ok());
  ASSERT_TRUE(h->insert(docs({"b"})).ok());
  EXPECT_EQ(manifest_of(path).wal_active_seq, 1u);
  EXPECT_EQ(h->stats().wal_ops_since_checkpoint, 2u);
  // An explicit flush reports the error that the automatic checkpoints did not pass on.
  EXPECT_EQ(outcome(h->flush()), "create temp file failed: Is a directory (os error 21)");

  // Retried when next due.
  std::filesystem::remove(dir.file("c/docs.tmp"));
  // With the obstacle gone, the next insert's checkpoint succeeds, moving the manifest to segment
  // 2 and clearing the counter; all three documents survive a reload.
  ASSERT_TRUE(h->insert(docs({"c"})).ok());
  EXPECT_EQ(manifest_of(path).wal_active_seq, 2u);
  EXPECT_EQ(h->stats().wal_ops_since_checkpoint, 0u);
  auto back = open(path, {}, true, settings());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->count(), 3u);
}

TEST(Checkpoint, SchemaChangesRunUnderTheWriterLockThenCheckpoint) {
  TempDir dir;
  std::string path = dir.file("c");
  auto h = create_and_open(path, schema(), {}, settings(DurabilityMode::Manual));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h->insert(docs({"a"})).ok());
  // A failing change is returned, nothing is checkpointed, and what it did
  // before failing is undone: documents (through each way the store
  // changes), schema and index maps.
  auto memory = [&] {
    // This fingerprint of memory is built from the schema, the inverted index maps, the document
    // count and document a, serialized so that any change shows up as a different string.
    return h->read([](const Collection& c) {
      return collection_schema_to_json(c.schema) + inverted_indexes_to_json(c.inverted_indexes) +
             std::to_string(c.docs.size()) + doc_to_json(*c.get("a"));
    });
  };
  const std::string before = memory();
  // Each change touches a different part of memory, through a different way of changing the store,
  // before the error is returned; every one must be fully undone.
  const std::vector<std::function<void(Collection&)>> partial_changes = {
      [](Collection& c) { c.schema.fields.clear(); },
      [](Collection& c) { c.inverted_indexes.clear(); },
      [](Collection& c) { c.docs.mutable_at(c.docs.first_slot("a")).fields["x"] = 99; },
      [](Collection& c) { c.upsert(docs({"a", "b"})); },
      [](Collection& c) { c.remove({"a"}); },
      [](Collection& c) { c.docs.drop_vector("v"); },
      [](Collection& c) { (void)c.docs.take_all(); },
  };
  for (const auto& partial : partial_changes) {
    Status failed = h->run_schema_change([&](Collection& c) {
      partial(c);
      return Error::not_found("nope");
    });
    EXPECT_EQ(outcome(failed), "nope");
    EXPECT_EQ(memory(), before);
  }
  // No failed change was checkpointed, so the manifest still names segment 1.
  EXPECT_EQ(manifest_of(path).wal_active_seq, 1u);
  // A successful schema change checkpoints at once, even in Manual mode: segment 2 and a cleared
  // counter; the reload shows no fields and the one document kept.
  ASSERT_TRUE(h->drop_column("x").ok());
  EXPECT_EQ(manifest_of(path).wal_active_seq, 2u);
  EXPECT_EQ(h->stats().wal_ops_since_checkpoint, 0u);
  auto back = open(path, {}, true, settings());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->schema().fields.empty());
  EXPECT_EQ(back->count(), 1u);
}

// ---------------------------------------------------------------- documents

TEST(Documents, DeleteByFilterLogsOneRecordOrNothing) {
  TempDir dir;
  std::string path = dir.file("c");
  auto h = create_and_open(path, schema(), {}, settings(DurabilityMode::Manual));
  ASSERT_TRUE(h.ok());
  std::vector<Doc> batch = docs({"a", "b"}, 1);
  batch.push_back(make_doc("a", 1, {1, 1}));  // a duplicated id counts per document
  batch.push_back(make_doc("c", 2, {1, 1}));
  ASSERT_TRUE(h->insert(batch).ok());
  // A filter that matches nothing returns 0 and logs no record, so the counter stays at 1 from the
  // insert.
  auto none = h->delete_by_filter("x == 7");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(h->stats().wal_ops_since_checkpoint, 1u);
  // a, b and the duplicate a all have x == 1, so 3 documents are deleted, under a single log
  // record.
  auto n = h->delete_by_filter("x == 1");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(h->stats().wal_ops_since_checkpoint, 2u);
  EXPECT_EQ(stored_ids(*h), (std::set<std::string>{"c"}));
  // A malformed filter fails and deletes nothing; the reload shows that only c is left on disk.
  auto bad = h->delete_by_filter("x >=");
  ASSERT_FALSE(bad.ok());
  auto back = open(path, {}, true, settings());
  EXPECT_EQ(stored_ids(*back), (std::set<std::string>{"c"}));
}

TEST(Documents, ReadOnlyHandleReportsReadOnly) {
  TempDir dir;
  std::string path = dir.file("c");
  auto w = create_and_open(path, schema(), {}, settings());
  ASSERT_TRUE(w.ok());
  auto r = open(path, read_only_option(), false, settings());
  ASSERT_TRUE(r.ok());
  // read_only shows both in stats and in the handle's option.
  EXPECT_TRUE(r->stats().read_only);
  EXPECT_TRUE(r->option().read_only);
  EXPECT_FALSE(w->stats().read_only);
  EXPECT_FALSE(w->option().read_only);
  EXPECT_EQ(outcome(r->delete_by_filter("x == 1")), "collection is read-only");
  EXPECT_EQ(outcome(r->drop_index("x")), "collection is read-only");
}

TEST(Documents, InvalidVectorsAreRefusedBeforeAnythingIsLogged) {
  TempDir dir;
  std::string path = dir.file("c");
  auto h = create_and_open(path, schema(), {}, settings());
  ASSERT_TRUE(h.ok());
  // A three-component vector, unlike the two-component ones used elsewhere, is refused with
  // InvalidArgument; the zero counter and the empty first segment show that validation runs before
  // anything is logged.
  Status st = h->insert({make_doc("a", 1, {1, 2, 3})});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(h->stats().wal_ops_since_checkpoint, 0u);
  EXPECT_EQ(slurp(dir.file("c/" + wal_file_name(1))), "");
}

// ---------------------------------------------------------------- crash

TEST(Crash, EveryAcknowledgedWriteSurvivesSigkill) {
  TempDir dir;
  std::string path = dir.file("c");
  ASSERT_TRUE(create_and_open(path, schema(), {}, settings()).ok());
  std::set<std::string> acknowledged;
  const DurabilityMode modes[] = {DurabilityMode::Always, DurabilityMode::Interval,
                                  DurabilityMode::Manual};
  // Six rounds cycle through the three durability modes, each with a forked writer killed at a
  // different point, and the ids acknowledged so far accumulate across rounds.
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto h = open(spelled_again(path), {}, false, settings(modes[round % 3], 5));
      if (!h.ok()) ::_exit(2);
      // Ids start at round times 1000000, so rounds never reuse an id; every third write is an
      // upsert, the rest are inserts.
      for (int i = round * 1000000;; ++i) {
        std::string id = "d" + std::to_string(i);
        Status st = i % 3 == 0 ? h->upsert(docs({id.c_str()})) : h->insert(docs({id.c_str()}));
        if (!st.ok()) ::_exit(3);
        // An id is sent through the pipe only after its write returned ok, so every id read from
        // the pipe was acknowledged.
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
    }
    ::close(fds[1]);
    int value = 0, got = 0;
    // At least 10 plus 7 per round acknowledgments are read (10 in round 0, 45 in round 5), then
    // the test waits round times 500 microseconds before the kill.
    while (got < 10 + round * 7 && ::read(fds[0], &value, sizeof value) == sizeof value) {
      acknowledged.insert("d" + std::to_string(value));
      ++got;
    }
    ::usleep(static_cast<useconds_t>(round * 500));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The writer must die from the signal; an exit code would mean the open or a write failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    // Drains the ids still buffered in the pipe; read returns 0 once the dead child's write end is
    // closed, since the parent closed its own copy earlier.
    while (::read(fds[0], &value, sizeof value) == sizeof value) {
      acknowledged.insert("d" + std::to_string(value));
    }
    ::close(fds[0]);

    // A reload from disk must contain every id acknowledged in this round and in all earlier
    // rounds.
    auto h = open(path, {}, true, settings());
    ASSERT_TRUE(h.ok()) << "round " << round << ": " << h.error().message;
    std::set<std::string> present = stored_ids(*h);
    for (const std::string& id : acknowledged) {
      ASSERT_TRUE(present.count(id)) << id << " lost in round " << round;
    }
  }
}

// ---------------------------------------------------------------- destroy

TEST(Destroy, OnlyCollectionDirectoriesAreRemoved) {
  TempDir dir;
  // A folder of notes is left alone.
  std::filesystem::create_directory(dir.file("notes"));
  spit(dir.file("notes/todo.txt"), "keep me");
  // A directory without collection files is refused with Internal, and its contents are kept.
  Status st = destroy(dir.file("notes"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Internal);
  EXPECT_EQ(st.error().message, "failed to destroy collection: not a collection directory: " +
                                    debug_quote(dir.file("notes")));
  EXPECT_EQ(slurp(dir.file("notes/todo.txt")), "keep me");

  spit(dir.file("file"), "x");
  EXPECT_EQ(outcome(destroy(dir.file("file"))),
            "failed to destroy collection: Not a directory (os error 20)");
  EXPECT_TRUE(exists(dir.file("file")));
  // Destroying a path that does not exist is not an error.
  EXPECT_EQ(outcome(destroy(dir.file("missing"))), "ok");

  // A directory with only the lock file (an open that found no collection)
  // is a collection directory, as is one with a schema but no lock.
  ASSERT_FALSE(open(dir.file("empty"), {}, false, settings()).ok());
  // The failed open still left its lock file behind.
  EXPECT_EQ(listing(dir.file("empty")), (std::vector<std::string>{"tesk.lock"}));
  EXPECT_EQ(outcome(destroy(dir.file("empty"))), "ok");
  EXPECT_FALSE(exists(dir.file("empty")));
  ASSERT_TRUE(create_and_open(dir.file("c"), schema(), {}, settings()).ok());
  // With the lock file removed, the schema alone still marks the directory as a collection.
  std::filesystem::remove(dir.file("c/tesk.lock"));
  EXPECT_EQ(outcome(destroy(dir.file("c"))), "ok");
  EXPECT_FALSE(exists(dir.file("c")));
}

TEST(Destroy, RefusedWhileAnotherProcessHoldsTheLock) {
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "reader" : "writer");
    TempDir dir;
    std::string path = dir.file("c");
    {
      auto h = create_and_open(path, schema(), {}, settings());
      ASSERT_TRUE(h.ok());
      ASSERT_TRUE(h->insert(docs({"a"})).ok());
    }
    // This process holds the lock (a writer, or a reader alone): another
    // process may not destroy the collection under it.
    auto h = open(path, reader ? read_only_option() : CollectionOption{}, false, settings());
    ASSERT_TRUE(h.ok());
    // This listing proves that the child's refused destroy removed nothing.
    std::vector<std::string> before = listing(path);
    std::string other = spelled_again(path);
    EXPECT_EQ(in_child([&] { return outcome(destroy(other)); }),
              "failed to destroy collection: in use by another process: " + debug_quote(other));
    EXPECT_EQ(listing(path), before);
    EXPECT_FALSE(h->db().stale());
    if (!reader) {
      EXPECT_EQ(outcome(h->insert(docs({"b"}))), "ok");
    }
    // A read-only handle may not destroy; the writer's own destroy may.
    auto ro = open(path, read_only_option(), false, settings());
    ASSERT_TRUE(ro.ok());
    // Destroy through a read-only handle is refused with InvalidArgument.
    Status refused = destroy(*ro);
    EXPECT_EQ(outcome(refused), "collection is read-only");
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument);
    // When this process holds only readers, destroy through the handle is refused, and destroy by
    // path then succeeds.
    EXPECT_EQ(outcome(destroy(*h)), reader ? "collection is read-only" : "ok");
    if (reader) {
      EXPECT_EQ(outcome(destroy(path)), "ok");
    }
    EXPECT_FALSE(exists(path));
  }
}

TEST(Destroy, LeavesWhatTheCollectionDidNotWrite) {
  TempDir dir;
  std::string path = dir.file("c");
  std::filesystem::create_directories(path + "/index");
  std::filesystem::create_directories(path + "/sub");
  // These files belong to no collection, some with names close to the collection's own, and all of
  // them must survive destroy.
  const std::vector<std::string> foreign = {"notes.txt", "wal-x.jsonl", "docs.json.bak",
                                            "sub/a", "index/README", "manifest.tmp.old"};
  for (const std::string& f : foreign) spit(path + "/" + f, "mine");
  {
    auto h = create_and_open(path, schema(), {}, settings(DurabilityMode::Always, 2));
    ASSERT_TRUE(h.ok());
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(h->insert(docs({id})).ok());
  }
  // Leftovers of interrupted writes and an index file are the collection's too.
  for (const char* f : {"schema.tmp", "docs-3.tmp", "snapshot-commit.tmp", "index/v.diskann",
                        "index/v.diskann.tmp"}) {
    spit(path + "/" + f, "x");
  }
  ASSERT_EQ(outcome(destroy(path)), "ok");
  std::vector<std::string> left;
  // Only regular files are listed, so the empty directories destroy leaves behind do not count.
  for (auto& e : std::filesystem::recursive_directory_iterator(path)) {
    if (e.is_regular_file()) left.push_back(std::filesystem::relative(e.path(), path).string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = foreign;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  for (const std::string& f : foreign) EXPECT_EQ(slurp(path + "/" + f), "mine");
}

namespace {

// Refuses to open "tesk.lock" for writing, as a read-only mount or another
// user's folder would.
class NoWritableLockFile : public FileSystem {
 public:
  // Any path ending in tesk.lock opened with a write or read-write access mode fails with EACCES;
  // every other open, including a read-only open of the lock, goes to the base FileSystem.
  int open(const char* path, int flags, mode_t mode) override {
    std::string_view p(path);
    // The size check keeps substr in range for paths shorter than the name.
    if (p.size() >= 9 && p.substr(p.size() - 9) == "tesk.lock" && (flags & O_ACCMODE) != O_RDONLY) {
      errno = EACCES;
      return -1;
    }
    return FileSystem::open(path, flags, mode);
  }
};

}  // namespace

TEST(ProcessLock, ReadOnlyOpenThroughALockFileItCannotWrite) {
  TempDir dir;
  std::string path = dir.file("c");
  {
    auto h = create_and_open(path, schema(), {}, settings());
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(h->insert(docs({"a"})).ok());
  }
  NoWritableLockFile fs;
  // The failing file system is installed only for the two opens and reset before any assertion, so
  // an early return cannot leave it in place.
  set_file_system(&fs);
  std::string reload_path = spelled_again(path);
  // The read-only open with reload succeeds even though it cannot open the lock file for writing.
  auto ro = open(reload_path, read_only_option(), true, settings());
  auto rw = open(dir.file("c//"), {}, true, settings());
  set_file_system(nullptr);
  ASSERT_TRUE(ro.ok()) << ro.error().message;
  EXPECT_EQ(stored_ids(*ro), (std::set<std::string>{"a"}));
  // The shared lock is real: a writer elsewhere is refused while it is held.
  EXPECT_NE(in_child([&] { return outcome(open(dir.file("./c"), {}, false, settings())); })
                .find("is already open by another process"),
            std::string::npos);
  // The write open fails, and its message names the lock path joined onto the path exactly as it
  // was given.
  ASSERT_FALSE(rw.ok());
  EXPECT_EQ(rw.error().message, "open lock file " +
                                    debug_quote(join_path(dir.file("c//"), "tesk.lock")) +
                                    " failed: Permission denied (os error 13)");
}

TEST(LostLogSegment, LoadWarnsNamingIt) {
  TempDir dir;
  std::string path = dir.file("c");
  {
    auto h = create_and_open(path, schema(), {}, settings());
    ASSERT_TRUE(h.ok());
    // A fresh collection's active segment exists before any record.
    EXPECT_TRUE(exists(path + "/" + wal_file_name(1)));
    ASSERT_TRUE(h->insert(docs({"a"})).ok());
    ASSERT_TRUE(h->flush().ok());
    EXPECT_TRUE(exists(path + "/" + wal_file_name(2)));
    ASSERT_TRUE(h->insert(docs({"b"})).ok());
  }
  // With every segment in place, loading gives no warnings.
  auto sound = load_from_path(path);
  ASSERT_TRUE(sound.ok());
  EXPECT_TRUE(sound->warnings.empty());

  // Removing segment 2 loses b, which was logged after the checkpoint.
  std::filesystem::remove(path + "/" + wal_file_name(2));
  auto lost = load_from_path(path);
  ASSERT_TRUE(lost.ok());
  EXPECT_EQ(lost->warnings,
            std::vector<std::string>{"log segment " + wal_file_name(2) + " missing in " +
                                     debug_quote(path) +
                                     ": changes logged there after the last checkpoint are lost"});
  // The open that loads it hands the warning on once.
  auto h = open(path, {}, true, settings());
  ASSERT_TRUE(h.ok());
  // take_load_warnings hands the warnings over and clears them, so a second call returns none.
  EXPECT_EQ(h->db().take_load_warnings().size(), 1u);
  EXPECT_TRUE(h->db().take_load_warnings().empty());
  // Only a, covered by the checkpoint, remains.
  EXPECT_EQ(stored_ids(*h), (std::set<std::string>{"a"}));
}
