/*
 * Tests the write-ahead log of a collection directory: the JSON line format of records and of the
 * manifest, segment file names, appends, replay on load, checkpoint roll and prune, and recovery
 * after crashes. A directory holds snapshot files, manifest.json with the active and checkpoint
 * segment numbers, and wal-<seq>.jsonl segments. A load replays the segments numbered above the
 * checkpoint up to the active one on top of the snapshot. Wal::create writes the first snapshot.
 * Wal::open resumes appending and must be given the manifest, on-disk flag and tail that a
 * load_from_path of the same directory returned. Faults are injected through a file-size limit, a
 * FileSystem override installed with fault_fs, and forked writers killed with SIGKILL.
 */
#include "tesk/engine/db/wal_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include "fault_fs.h"
#include "storage_test_util.h"
#include "tesk/engine/db/snapshot.h"

using namespace tesk;
using namespace tesk::engine;
using namespace storage_test;

namespace {

// The name of segment 1, with the sequence number zero-padded to twenty digits as wal_file_name
// writes it.
const std::string kSeg1 = "wal-00000000000000000001.jsonl";

WalRecord insert_of(std::vector<Doc> docs) {
  WalRecord r;
  r.op = WalRecord::Op::Insert;
  r.docs = std::move(docs);
  return r;
}

WalRecord delete_of(std::vector<std::string> ids) {
  WalRecord r;
  r.op = WalRecord::Op::Delete;
  r.ids = std::move(ids);
  return r;
}

// A segment holds one JSON record per line, each ended by '\n'.
std::string line_of(const WalRecord& r) {
  return wal_record_to_json(r) + "\n";
}

// A fresh collection directory (first snapshot written) and its Wal.
std::unique_ptr<Wal> create_collection(const std::string& dir, std::vector<Doc> docs = {}) {
  // The in-memory indexes are rebuilt after the insert and before Wal::create writes the snapshot.
  // The function returns null after recording a failure, so callers can assert on the pointer.
  Collection c(indexed_schema());
  c.insert(std::move(docs));
  c.rebuild_in_memory_indexes();
  auto wal = Wal::create(c, dir);
  EXPECT_TRUE(wal.ok()) << (wal.ok() ? "" : wal.error().message);
  return wal.ok() ? std::move(*wal) : nullptr;
}

Result<LoadedCollection> load(const std::string& dir) {
  return load_from_path(dir);
}

std::vector<std::string> loaded_ids(const std::string& dir) {
  auto r = load(dir);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  // A sentinel id turns a failed load into a visible mismatch in the caller's comparison.
  return r.ok() ? ids_of(r->collection) : std::vector<std::string>{"<load failed>"};
}

// Loads and opens the log for writing, as a writable open does.
std::unique_ptr<Wal> reopen(const std::string& dir) {
  auto r = load(dir);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return nullptr;
  // manifest, manifest_on_disk and tail must all come from the same load. Wal::open checks them
  // against the directory and refuses to open when the log changed after that load, as
  // WritableOpenRefusesALogChangedSinceTheLoad shows.
  auto wal = Wal::open(dir, r->manifest, r->manifest_on_disk, r->tail);
  EXPECT_TRUE(wal.ok()) << (wal.ok() ? "" : wal.error().message);
  return wal.ok() ? std::move(*wal) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- records

TEST(WalRecordJson, ExactLinesAndRoundTrip) {
  Doc d = make_doc("a", 3, {1.0f, 0.5f});
  d.fields["s"] = "é";
  WalRecord ins = insert_of({d});
  // Keys come in a fixed order, with score written as null, fields sorted by name (s before x),
  // and non-ASCII text written as raw UTF-8.
  EXPECT_EQ(wal_record_to_json(ins),
            R"({"op":"insert","docs":[{"id":"a","score":null,"vectors":{"v":[1.0,0.5]},)"
            R"("fields":{"s":"é","x":3}}]})");
  EXPECT_EQ(wal_record_to_json(delete_of({"a", "b"})), R"({"op":"delete","ids":["a","b"]})");
  WalRecord upd = insert_of({});
  upd.op = WalRecord::Op::Update;
  EXPECT_EQ(wal_record_to_json(upd), R"({"op":"update","docs":[]})");

  auto back = wal_record_from_json(wal_record_to_json(ins));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->op, WalRecord::Op::Insert);
  ASSERT_EQ(back->docs.size(), 1u);
  // The round trip is compared through doc_to_json, which covers every field of the document.
  EXPECT_EQ(doc_to_json(back->docs[0]), doc_to_json(d));
}

TEST(WalRecordJson, TagAnywhereAndErrors) {
  // The op tag may come after the payload, and the record still parses.
  auto late =
      wal_record_from_json(R"({"docs":[{"id":"a","vectors":{},"fields":{}}],"op":"upsert"})");
  ASSERT_TRUE(late.ok()) << late.error().message;
  EXPECT_EQ(late->op, WalRecord::Op::Upsert);
  EXPECT_EQ(late->docs.at(0).id, "a");
  // A delete record reads only ids. A docs key of the wrong type next to it is not examined.
  auto del = wal_record_from_json(R"({"ids":["x"],"docs":5,"op":"delete"})");
  ASSERT_TRUE(del.ok()) << del.error().message;  // the other payload key is ignored
  EXPECT_EQ(del->ids, (std::vector<std::string>{"x"}));

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"docs":[]})", "missing field `op`"},
      {R"({"op":"merge","docs":[]})",
       "unknown variant `merge`, expected one of `insert`, `upsert`, `update`, `delete`"},
      {R"({"op":"insert"})", "missing field `docs`"},
      {R"({"op":"delete","docs":[]})", "missing field `ids`"},
      {R"({"op":"insert","docs":[],"docs":[]})", "duplicate field `docs`"},
      {R"({"docs":[],"op":"insert","docs":[]})", "duplicate field `docs`"},
      {R"({"op":"insert","op":"insert","docs":[]})", "duplicate field `op`"},
      {R"({"op":"insert","docs":{}})", "invalid type: map, expected a sequence"},
      {R"({"op":"delete","ids":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"op":"insert","docs":[{"id":"a"}]})", "missing field `vectors`"},
      {R"([])", "invalid type: sequence, expected internally tagged enum WalRecord"},
  };
  // The error messages are pinned word for word. A duplicate key is rejected wherever it appears
  // in the object.
  for (const auto& tc : cases) {
    auto r = wal_record_from_json(tc.text);
    ASSERT_FALSE(r.ok()) << tc.text;
    EXPECT_EQ(r.error().message, tc.message) << tc.text;
  }
}

TEST(WalFiles, NamesAndParsing) {
  EXPECT_EQ(wal_file_name(1), kSeg1);
  EXPECT_EQ(wal_file_name(UINT64_MAX), "wal-18446744073709551615.jsonl");
  struct {
    const char* name;
    std::optional<uint64_t> seq;
  } cases[] = {
      {"wal-00000000000000000007.jsonl", 7},
      {"wal-7.jsonl", 7},
      {"wal-+7.jsonl", 7},
      {"wal-18446744073709551615.jsonl", UINT64_MAX},
      {"wal-18446744073709551616.jsonl", {}},
      {"wal-.jsonl", {}},
      {"wal-+.jsonl", {}},
      {"wal-abc.jsonl", {}},
      {"wal--1.jsonl", {}},
      {"wal-1.json", {}},
      {"wal-1.jsonl.tmp", {}},
      {"wal-1 .jsonl", {}},
      {"wal-jsonl", {}},
      {"xwal-1.jsonl", {}},
  };
  // Parsing accepts unpadded numbers and a leading '+'. It rejects values beyond u64, missing
  // digits, a minus sign, spaces, other suffixes and any prefix before wal-.
  for (const auto& tc : cases) EXPECT_EQ(parse_wal_file_name(tc.name), tc.seq) << tc.name;
}

// ---------------------------------------------------------------- manifest

TEST(Manifest, JsonAndErrors) {
  // The manifest is written as indented JSON with its four fields in Manifest order: active
  // segment, checkpoint segment, ops since checkpoint, bytes since checkpoint.
  EXPECT_EQ(manifest_to_json({3, 2, 0, 0}),
            "{\n  \"wal_active_seq\": 3,\n  \"wal_checkpoint_seq\": 2,\n"
            "  \"wal_ops_since_checkpoint\": 0,\n  \"wal_bytes_since_checkpoint\": 0\n}");
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"wal_active_seq":1,"wal_checkpoint_seq":0,"wal_ops_since_checkpoint":0})",
       "missing field `wal_bytes_since_checkpoint`"},
      {R"({"wal_active_seq":-1,"wal_checkpoint_seq":0,"wal_ops_since_checkpoint":0,"wal_bytes_since_checkpoint":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"wal_active_seq":"1"})", "invalid type: string \"1\", expected u64"},
  };
  for (const auto& tc : cases) {
    auto r = manifest_from_json(tc.text);
    ASSERT_FALSE(r.ok()) << tc.text;
    EXPECT_EQ(r.error().message, tc.message);
  }
}

TEST(Manifest, MissingManifestStartsFromSegmentsAndReadersWriteNothing) {
  TempDir dir;
  // An empty directory is not an error: reading gives the all-zero manifest with on_disk false.
  auto none = read_manifest(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->manifest, (Manifest{0, 0, 0, 0}));
  EXPECT_FALSE(none->on_disk);

  // Segments outlived their manifest: start from the highest.
  create_collection(dir.path(), {make_doc("a", 1)});
  std::filesystem::remove(dir.file("manifest.json"));
  spit(dir.file("wal-00000000000000000003.jsonl"), line_of(insert_of({make_doc("old")})));
  spit(dir.file("wal-00000000000000000005.jsonl"), line_of(insert_of({make_doc("new")})));
  auto before = listing(dir.path());
  auto m = read_manifest(dir.path());
  ASSERT_TRUE(m.ok());
  // Segment 5 is the highest, so the manifest is derived as active 5, checkpoint 4. Segment 3 then
  // lies at or below the checkpoint, and its "old" document is not replayed.
  EXPECT_EQ(m->manifest, (Manifest{5, 4, 0, 0}));
  EXPECT_EQ(loaded_ids(dir.path()), (std::vector<std::string>{"a", "new"}));
  // The listing is unchanged, so neither reading the manifest nor loading created any file.
  EXPECT_EQ(listing(dir.path()), before);

  // A writer saves it; appends then continue in segment 5.
  auto wal = reopen(dir.path());
  ASSERT_TRUE(wal);
  EXPECT_TRUE(exists(dir.file("manifest.json")));
  ASSERT_TRUE(wal->append(insert_of({make_doc("b")}), true).ok());
  EXPECT_EQ(loaded_ids(dir.path()), (std::vector<std::string>{"a", "new", "b"}));
}

// ---------------------------------------------------------------- appending

TEST(Append, FirstAppendWritesOneLineToSegmentOne) {
  TempDir dir;
  Collection c(indexed_schema());
  // init_storage leaves segment 1 present and empty.
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  // The segment the manifest names exists from the start, empty: its
  // absence would mean it was lost.
  EXPECT_EQ(slurp(dir.file(kSeg1)), "");
  WalRecord r = insert_of({});
  auto n = append_wal_record(dir.path(), r, true);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(slurp(dir.file(kSeg1)), "{\"op\":\"insert\",\"docs\":[]}\n");
  // The returned count is the number of bytes appended, here the whole line including its '\n'.
  EXPECT_EQ(*n, slurp(dir.file(kSeg1)).size());
  ASSERT_TRUE(append_wal_record(dir.path(), delete_of({"a"}), false).ok());
  EXPECT_EQ(slurp(dir.file(kSeg1)),
            "{\"op\":\"insert\",\"docs\":[]}\n{\"op\":\"delete\",\"ids\":[\"a\"]}\n");
}

TEST(Append, NeverCreatesTheDirectoryAndNeverUsesSegmentZero) {
  TempDir dir;
  std::string gone = dir.file("gone");
  // A missing directory fails with the OS error text and is not created.
  auto r = append_wal_record(gone, insert_of({}), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "open wal segment failed: No such file or directory (os error 2)");
  EXPECT_FALSE(exists(gone));

  // A directory whose manifest was never rolled: the record must land in a
  // segment that replay reads.
  Collection c(indexed_schema());
  c.insert({make_doc("a")});
  // write_snapshot_files writes no manifest. The append still goes to segment 1, not 0, so replay
  // picks up b.
  ASSERT_TRUE(write_snapshot_files(c, dir.path()).ok());
  ASSERT_TRUE(append_wal_record(dir.path(), insert_of({make_doc("b")}), true).ok());
  EXPECT_FALSE(exists(dir.file("wal-00000000000000000000.jsonl")));
  EXPECT_EQ(loaded_ids(dir.path()), (std::vector<std::string>{"a", "b"}));

  // The same through a Wal opened on a zero manifest.
  TempDir dir2;
  ASSERT_TRUE(write_snapshot_files(c, dir2.path()).ok());
  ASSERT_TRUE(save_manifest(dir2.path(), Manifest{}).ok());
  auto wal = reopen(dir2.path());
  ASSERT_TRUE(wal);
  // Opening on a zero manifest moves the active segment to 1.
  EXPECT_EQ(wal->manifest(), (Manifest{1, 0, 0, 0}));
  ASSERT_TRUE(wal->append(insert_of({make_doc("b")}), false).ok());
  EXPECT_EQ(loaded_ids(dir2.path()), (std::vector<std::string>{"a", "b"}));

  // A manifest that claims its active segment as folded: that segment is not
  // replayed, so it is emptied and the checkpoint moved back before appends.
  TempDir dir4;
  ASSERT_TRUE(write_snapshot_files(c, dir4.path()).ok());
  // Checkpoint 5 lies above active 2, so segment 2 counts as folded and the load skips "folded".
  // The writable open then resets the checkpoint to 1 and empties segment 2, so later appends are
  // replayed.
  ASSERT_TRUE(save_manifest(dir4.path(), Manifest{2, 5, 0, 0}).ok());
  spit(dir4.file(wal_file_name(2)), line_of(insert_of({make_doc("folded")})));
  EXPECT_EQ(loaded_ids(dir4.path()), (std::vector<std::string>{"a"}));
  auto wal4 = reopen(dir4.path());
  ASSERT_TRUE(wal4);
  EXPECT_EQ(wal4->manifest(), (Manifest{2, 1, 0, 0}));
  EXPECT_EQ(slurp(dir4.file(wal_file_name(2))), "");
  ASSERT_TRUE(wal4->append(insert_of({make_doc("b")}), false).ok());
  EXPECT_EQ(loaded_ids(dir4.path()), (std::vector<std::string>{"a", "b"}));

  // A Wal whose directory disappeared fails instead of recreating it.
  TempDir dir3;
  auto wal3 = create_collection(dir3.path());
  // The whole directory is removed after the Wal was created. The next append must fail rather
  // than recreate it.
  std::filesystem::remove_all(dir3.path());
  auto a = wal3->append(insert_of({}), true);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "open wal segment failed: No such file or directory (os error 2)");
}

// A write that cannot complete leaves nothing of itself in the segment. The
// file-size limit makes write() stop part-way through the record.
TEST(Append, FailedAppendIsCutBack) {
  TempDir dir;
  auto wal = create_collection(dir.path());
  ASSERT_TRUE(wal->append(insert_of({make_doc("a")}), true).ok());
  std::string before = slurp(dir.file(kSeg1));

  // SIGXFSZ is ignored so that exceeding the limit makes write() fail with EFBIG instead of
  // killing the process. The limit sits 10 bytes past the current segment size, so the new record
  // starts to be written and then stops. Both limits are restored before any assertion, so a
  // failed check cannot leave them in place.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = wal->append(insert_of({make_doc("long-enough-to-cross-the-limit")}), true);
  // The free function append_wal_record must also cut back its partial write.
  auto r2 = append_wal_record(dir.path(), insert_of({make_doc("also-crossing-the-limit")}), true);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "append wal segment failed: File too large (os error 27)");
  ASSERT_FALSE(r2.ok());
  // After both failures the segment is byte for byte as before, and a later append still works.
  EXPECT_EQ(slurp(dir.file(kSeg1)), before);
  ASSERT_TRUE(wal->append(insert_of({make_doc("b")}), true).ok());
  EXPECT_EQ(loaded_ids(dir.path()), (std::vector<std::string>{"a", "b"}));
}

// A file system whose writes store at most `limit` bytes per call and,
// once `budget` bytes are stored, fail with ENOSPC.
class TrickleFileSystem : public FileSystem {
 public:
  // Wraps the default FileSystem and overrides only writev.
  TrickleFileSystem(size_t limit, size_t budget) : limit_(limit), budget_(budget) {}
  ssize_t writev(int fd, const iovec* parts, int count) override {
    // Each call stores at most limit bytes and never more than the remaining budget. When no room
    // is left, the call fails with ENOSPC as a full disk would.
    size_t room = std::min(limit_, budget_);
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    // Only the leading room bytes of the parts are passed on, so the caller sees a short write and
    // must continue from where it stopped.
    std::vector<iovec> head = fault_fs::leading_bytes(parts, count, room);
    ssize_t n = FileSystem::writev(fd, head.data(), static_cast<int>(head.size()));
    // Only bytes actually stored count against the budget.
    if (n > 0) budget_ -= static_cast<size_t>(n);
    return n;
  }

 private:
  size_t limit_, budget_;
};

// A large batch is written from the pieces it was serialised in: writes
// that store a few bytes at a time still put the exact line in the
// segment, and one that stops part-way leaves nothing of the record.
TEST(Append, RecordInPiecesSurvivesPartialWrites) {
  std::vector<Doc> docs;
  for (int i = 0; i < 700; ++i) {
    docs.push_back(make_doc("doc-" + std::to_string(i), i, {i / 3.0f, -i / 7.0f}));
  }
  const WalRecord big = insert_of(docs);
  WalRecordText text;
  text.assign(big);
  // The record must serialise into more than three parts, or this test would not cover writes that
  // end inside a piece.
  ASSERT_GT(text.parts().size(), 3u) << "the batch is no longer serialised in pieces";
  const std::string line = line_of(big);

  TempDir dir;
  auto wal = create_collection(dir.path());
  ASSERT_TRUE(wal->append(insert_of({make_doc("a")}), true).ok());
  const std::string before = slurp(dir.file(kSeg1));
  {
    // Stored 997 bytes at a time: every call ends inside some piece.
    TrickleFileSystem trickle(997, SIZE_MAX);
    fault_fs::Installed installed(&trickle);
    auto r = wal->append(big, true);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Despite the many short writes, the returned count is the full line length.
    EXPECT_EQ(*r, line.size());
  }
  EXPECT_EQ(slurp(dir.file(kSeg1)), before + line);
  {
    // A budget of half the line makes the write fail part-way through. The segment must then be
    // cut back to what it held before the record.
    TrickleFileSystem full(4096, line.size() / 2);
    fault_fs::Installed installed(&full);
    auto r = wal->append(big, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "append wal segment failed: No space left on device (os error 28)");
  }
  EXPECT_EQ(slurp(dir.file(kSeg1)), before + line);
  ASSERT_TRUE(wal->append(insert_of({make_doc("b")}), true).ok());
  auto ids = loaded_ids(dir.path());
  // 702 = a, plus the 700 documents of the batch written once, plus b.
  ASSERT_EQ(ids.size(), 702u);
  EXPECT_EQ(ids.front(), "a");
  EXPECT_EQ(ids[1], "doc-0");
  EXPECT_EQ(ids.back(), "b");
}

// A state loaded earlier must not take over a log that someone else wrote
// since: cutting the segment back would destroy records it does not hold.
TEST(Append, WritableOpenRefusesALogChangedSinceTheLoad) {
  TempDir dir;
  auto wal = create_collection(dir.path());
  ASSERT_TRUE(wal->append(insert_of({make_doc("a")}), true).ok());
  // Each case changes the log after the load: one appends to the segment, and one checkpoints,
  // which rolls the manifest.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string file;
  } cases[] = {
      {"segment appended", [&] { ASSERT_TRUE(wal->append(insert_of({make_doc("b")}), true).ok()); },
       kSeg1},
      {"manifest rolled",
       [&] {
         auto now = load(dir.path());
         ASSERT_TRUE(wal->checkpoint(now->collection).ok());
       },
       "manifest.json"},
  };
  for (const auto& tc : cases) {
    auto loaded = load(dir.path());
    ASSERT_TRUE(loaded.ok());
    tc.change();
    // Opening with the stale load must fail and name the file that changed.
    auto w = Wal::open(dir.path(), loaded->manifest, loaded->manifest_on_disk, loaded->tail);
    ASSERT_FALSE(w.ok()) << tc.name;
    EXPECT_EQ(w.error().message, "open wal segment failed: " + dir.file(tc.file) +
                                     " changed since the collection was loaded")
        << tc.name;
  }
  // Both changes survive: b from the append, and the checkpointed state, which still holds a and
  // b.
  EXPECT_EQ(loaded_ids(dir.path()), (std::vector<std::string>{"a", "b"}));
}

// ---------------------------------------------------------------- replay

TEST(Replay, LineRules) {
  const std::string a = wal_record_to_json(insert_of({make_doc("a")}));
  const std::string b = wal_record_to_json(insert_of({make_doc("b")}));
  // torn is record a without its last five characters, so it is not complete JSON.
  const std::string torn = a.substr(0, a.size() - 5);
  struct Case {
    const char* name;
    std::string active;  // content of the active segment (1)
    std::vector<std::string> ids;
    std::string error;  // prefix, when the load fails
  } cases[] = {
      {"plain", a + "\n" + b + "\n", {"a", "b"}, ""},
      {"blanks and empty lines", "  \t" + a + "  \r\n\n\n" + b + "\n\n", {"a", "b"}, ""},
      {"unicode blanks", "\xe3\x80\x80" + a + "\xc2\xa0\n", {"a"}, ""},
      {"torn last line", a + "\n" + torn, {"a"}, ""},
      {"torn last line with line feed", a + "\n" + torn + "\n\n", {"a"}, ""},
      {"torn after an inner brace", a + "\n" + a.substr(0, a.find("}") + 1), {"a"}, ""},
      {"last record without line feed", a + "\n" + b, {"a", "b"}, ""},
      {"torn line in the middle",
       a + "\n" + torn + "\n" + b + "\n",
       {},
       "parse wal record failed: "},
      {"garbage last line with line feed",
       a + "\ngarbage\n",
       {},
       "parse wal record failed: expected value at line 1 column 1"},
      {"complete-looking bad last line",
       a + "\n{\"op\":\"insert\"}\n",
       {},
       "parse wal record failed: missing field `docs`"},
      {"inserts replay as upserts",
       wal_record_to_json(insert_of({make_doc("a", 1), make_doc("a", 2)})) + "\n",
       {"a"},
       ""},
  };
  // Expected rules, by case: blank characters (including Unicode blanks) and empty lines are
  // skipped. An incomplete last record is dropped, even when empty lines follow it or it happens
  // to end in a brace. A torn line with more records after it, a last line that is invalid from
  // its first character, and a complete object that is not a valid record each fail the load.
  for (const auto& tc : cases) {
    TempDir dir;
    create_collection(dir.path());
    // The active segment is overwritten directly with the case's bytes.
    spit(dir.file(kSeg1), tc.active);
    auto r = load(dir.path());
    if (tc.error.empty()) {
      ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().message;
      EXPECT_EQ(ids_of(r->collection), tc.ids) << tc.name;
    } else {
      ASSERT_FALSE(r.ok()) << tc.name;
      // Only the message prefix is compared, because the parser's detail differs between cases.
      EXPECT_EQ(r.error().message.substr(0, tc.error.size()), tc.error)
          << tc.name << ": " << r.error().message;
    }
  }
}

TEST(Replay, SegmentRangeAndOlderSegments) {
  TempDir dir;
  create_collection(dir.path());
  // Manifest active 3, checkpoint 1: segments 2 and 3 replay, 1 and 4 not.
  ASSERT_TRUE(save_manifest(dir.path(), Manifest{3, 1, 0, 0}).ok());
  auto seg = [&](int s) { return dir.file(wal_file_name(static_cast<uint64_t>(s))); };
  spit(seg(1), line_of(insert_of({make_doc("folded")})));
  spit(seg(2), line_of(insert_of({make_doc("two")})));
  spit(seg(3), line_of(insert_of({make_doc("three")})));
  spit(seg(4), line_of(insert_of({make_doc("future")})));
  // Only segments 2 and 3 are replayed: segment 1 lies at or below the checkpoint and segment 4
  // lies above the active one.
  EXPECT_EQ(loaded_ids(dir.path()), (std::vector<std::string>{"two", "three"}));

  // A missing segment inside the range is skipped.
  std::filesystem::remove(seg(2));
  EXPECT_EQ(loaded_ids(dir.path()), (std::vector<std::string>{"three"}));

  // A torn last line is forgiven only in the active segment.
  std::string torn = line_of(insert_of({make_doc("x")}));
  torn.resize(torn.size() - 4);
  // Segment 2 is not the active one (3 is), so its torn last line fails the load instead of being
  // dropped.
  spit(seg(2), line_of(insert_of({make_doc("two")})) + torn);
  auto r = load(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.substr(0, 26), "parse wal record failed: E");
}

TEST(Replay, DeleteAndUpdateRecords) {
  TempDir dir;
  auto wal = create_collection(dir.path(), {make_doc("a", 1), make_doc("b", 2)});
  WalRecord upd;
  upd.op = WalRecord::Op::Update;
  upd.docs = {make_doc("b", 20)};
  ASSERT_TRUE(wal->append(upd, false).ok());
  ASSERT_TRUE(wal->append(delete_of({"a"}), false).ok());
  auto r = load(dir.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids_of(r->collection), (std::vector<std::string>{"b"}));
  // The update record replaced field x of b with 20.
  EXPECT_EQ(r->collection.get("b")->fields.at("x"), 20);
  // The inverted index came from its file and was maintained by replay.
  const auto& idx = r->collection.inverted_indexes.at("x");
  // After replay the index no longer lists b under 1, and it lists b under 20.
  EXPECT_TRUE(idx.lookup_eq(1).empty());
  EXPECT_EQ(idx.lookup_eq(20), (std::vector<std::string>{"b"}));
}

// ---------------------------------------------------------------- prune and roll

TEST(Prune, RemovesFoldedSegmentsOnly) {
  TempDir dir;
  for (const char* name : {"wal-1.jsonl", "wal-00000000000000000002.jsonl", "wal-+2.jsonl",
                           "wal-3.jsonl", "wal-abc.jsonl", "wal-.jsonl", "wal-+.jsonl",
                           "wal-99999999999999999999999.jsonl", "other.jsonl"}) {
    spit(dir.file(name), "");
  }
  // With checkpoint 2, every file that parses as segment 1 or 2 is removed, whatever its spelling.
  // Segment 3, names that do not parse, and a number too large for u64 are kept.
  ASSERT_TRUE(prune_wal_segments(dir.path(), Manifest{3, 2, 0, 0}).ok());
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{"other.jsonl", "wal-+.jsonl", "wal-.jsonl", "wal-3.jsonl",
                                      "wal-99999999999999999999999.jsonl", "wal-abc.jsonl"}));

  auto missing = prune_wal_segments(dir.file("nope"), Manifest{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "read_dir failed: No such file or directory (os error 2)");
  // A non-empty directory named like segment 1 cannot be removed, and its OS error is returned.
  std::filesystem::create_directory(dir.file("wal-1.jsonl"));
  spit(dir.file("wal-1.jsonl/x"), "");
  auto st = prune_wal_segments(dir.path(), Manifest{3, 2, 0, 0});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.substr(0, 31), "remove old wal segment failed: ");
}

TEST(Checkpoint, RollsManifestAndPrunes) {
  TempDir dir;
  auto wal = create_collection(dir.path());
  // Creating the collection rolls once, leaving active 1 and checkpoint 0.
  EXPECT_EQ(wal->manifest(), (Manifest{1, 0, 0, 0}));
  ASSERT_TRUE(wal->append(insert_of({make_doc("a")}), true).ok());
  ASSERT_TRUE(exists(dir.file(kSeg1)));

  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded.ok());
  // The checkpoint rolls to active 2, checkpoint 1, and deletes segment 1. The next append creates
  // segment 2.
  ASSERT_TRUE(wal->checkpoint(loaded->collection).ok());
  EXPECT_EQ(wal->manifest(), (Manifest{2, 1, 0, 0}));
  EXPECT_EQ(read_manifest(dir.path())->manifest, (Manifest{2, 1, 0, 0}));
  EXPECT_FALSE(exists(dir.file(kSeg1)));
  ASSERT_TRUE(wal->append(insert_of({make_doc("b")}), true).ok());
  EXPECT_TRUE(exists(dir.file("wal-00000000000000000002.jsonl")));
  EXPECT_EQ(loaded_ids(dir.path()), (std::vector<std::string>{"a", "b"}));

  // The literal free function does the same from the manifest on disk.
  auto again = load(dir.path());
  // The free checkpoint reads the manifest from disk and rolls once more, to active 3, checkpoint
  // 2.
  ASSERT_TRUE(checkpoint(again->collection, dir.path()).ok());
  EXPECT_EQ(read_manifest(dir.path())->manifest, (Manifest{3, 2, 0, 0}));
  EXPECT_EQ(loaded_ids(dir.path()), (std::vector<std::string>{"a", "b"}));
}

TEST(Checkpoint, UnchangedFilesAreNotRewritten) {
  TempDir dir;
  Collection c(indexed_schema());
  c.insert({make_doc("a", 1)});
  c.rebuild_in_memory_indexes();
  auto wal = Wal::create(c, dir.path());
  ASSERT_TRUE(wal.ok());
  // A file that a checkpoint replaces gets a new inode, while a file it leaves alone keeps its old
  // one.
  ino_t schema = inode(dir.file("schema.json"));
  ino_t inverted = inode(dir.file("inverted_indexes.json"));
  ino_t docs = inode(dir.file("docs.json"));
  ASSERT_TRUE((*wal)->checkpoint(c).ok());
  EXPECT_EQ(inode(dir.file("schema.json")), schema);
  EXPECT_EQ(inode(dir.file("inverted_indexes.json")), inverted);
  EXPECT_EQ(inode(dir.file("docs.json")), docs);  // no document changed either

  // Renaming the schema and changing a's x means all three snapshot files must be rewritten.
  c.schema.name = "renamed";
  c.upsert({make_doc("a", 2)});
  ASSERT_TRUE((*wal)->checkpoint(c).ok());
  EXPECT_NE(inode(dir.file("schema.json")), schema);
  EXPECT_NE(inode(dir.file("inverted_indexes.json")), inverted);
  EXPECT_NE(inode(dir.file("docs.json")), docs);
  auto r = load(dir.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->collection.schema.name, "renamed");
  EXPECT_EQ(r->collection.inverted_indexes.at("x").lookup_eq(2), (std::vector<std::string>{"a"}));
}

TEST(Checkpoint, ConcurrentCheckpointsAreSerialised) {
  TempDir dir;
  Collection c(indexed_schema());
  for (int i = 0; i < 200; ++i) c.insert({make_doc("d" + std::to_string(i), i, {1.0f, 2.0f})});
  c.rebuild_in_memory_indexes();
  auto wal = Wal::create(c, dir.path());
  ASSERT_TRUE(wal.ok());
  std::atomic<int> failures{0};
  auto work = [&]() {
    // Two threads run 15 checkpoints each. Every one must succeed and roll exactly once, giving 1
    // + 30 = 31 as the active segment.
    for (int i = 0; i < 15; ++i) failures += !(*wal)->checkpoint(c).ok();
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ((*wal)->manifest(), (Manifest{31, 30, 0, 0}));  // one roll at creation, 30 since
  EXPECT_EQ(loaded_ids(dir.path()).size(), 200u);
}

// ---------------------------------------------------------------- crashes

// A crash can cut the last record anywhere. Every cut must load, holding
// exactly the records whose text is complete; after the writable open the
// segment takes further appends and a load sees all complete records.
TEST(Crash, TruncatedLastRecordAtEveryByte) {
  TempDir base;
  // The tricky record has braces inside strings, a non-ASCII id and a sparse vector, so many cut
  // points fall inside a string or a nested object.
  auto wal = create_collection(base.path(), {make_doc("snap", 0)});
  ASSERT_TRUE(wal->append(insert_of({make_doc("first", 1, {0.5f, 1.5f})}), true).ok());
  Doc tricky =
      make_doc("sécond 世界", Json::object({{"o", Json::object({{"k", Json::array({1, "}"})}})}}),
               {0.25f, -3.0f});
  tricky.fields["s"] = "ünï \xf0\x9f\x98\x80 }";
  tricky.vectors["sp"] = SparseVec{{"ключ", 0.5}};
  std::string prefix = slurp(base.file(kSeg1));
  ASSERT_TRUE(wal->append(insert_of({tricky}), true).ok());
  const std::string full = slurp(base.file(kSeg1));
  // A cut at text_end or later keeps the record, whether or not its '\n' survives.
  const size_t text_end = full.size() - 1;  // the record's text without its '\n'
  // The Wal is closed before the directory is copied for each cut.
  wal.reset();

  // Every cut from the end of the first record up to the full file length is tried, both ends
  // included.
  for (size_t cut = prefix.size(); cut <= full.size(); ++cut) {
    TempDir dir;
    for (const auto& name : listing(base.path())) {
      std::filesystem::copy_file(base.file(name), dir.file(name));
    }
    spit(dir.file(kSeg1), full.substr(0, cut));
    std::vector<std::string> expect = {"snap", "first"};
    if (cut >= text_end) expect.push_back("sécond 世界");
    ASSERT_EQ(loaded_ids(dir.path()), expect) << "cut at " << cut;

    // The writable open must remove the torn tail, so the next append starts a clean line that a
    // later load can read.
    auto w = reopen(dir.path());
    ASSERT_TRUE(w) << "cut at " << cut;
    ASSERT_TRUE(w->append(insert_of({make_doc("after")}), false).ok());
    // A delete of an absent id is appended and replays without error.
    ASSERT_TRUE(w->append(delete_of({"nobody"}), false).ok());
    expect.push_back("after");
    auto r = load(dir.path());
    ASSERT_TRUE(r.ok()) << "cut at " << cut << ": " << r.error().message;
    EXPECT_EQ(ids_of(r->collection), expect) << "cut at " << cut;
    if (cut >= text_end) {
      EXPECT_EQ(doc_to_json(*r->collection.get("sécond 世界")), doc_to_json(tricky));
    }
  }
}

// A checkpoint replaces files one at a time. Whatever mix of new and old
// snapshot files a crash leaves, with the old manifest and segment, the load
// ends in the state the log describes.
TEST(Crash, PartlyWrittenSnapshotReplays) {
  TempDir base;
  auto wal = create_collection(base.path(), {make_doc("a", 1), make_doc("b", 2), make_doc("c", 3)});
  WalRecord upd;
  upd.op = WalRecord::Op::Update;
  upd.docs = {make_doc("b", 22)};
  std::vector<WalRecord> records = {insert_of({make_doc("d", 4)}), upd, delete_of({"a"}),
                                    insert_of({make_doc("e", 5)})};
  for (const auto& r : records) ASSERT_TRUE(wal->append(r, true).ok());

  // Old files are captured before the checkpoint, including the old manifest and segment. The
  // expected state is taken from the load before checkpointing.
  const std::vector<std::string> old_names = listing(base.path());
  std::map<std::string, std::string> old_files;
  for (const auto& n : old_names) old_files[n] = slurp(base.file(n));
  auto state = load(base.path());
  ASSERT_TRUE(state.ok());
  const auto expected = docs_json(state->collection);
  ASSERT_TRUE(wal->checkpoint(state->collection).ok());
  std::map<std::string, std::string> new_files;
  for (const auto& n : listing(base.path())) new_files[n] = slurp(base.file(n));

  const std::vector<std::string> snapshot_files = {"schema.json", "docs.json",
                                                   "inverted_indexes.json"};
  // The three mask bits choose which of the three snapshot files come from after the checkpoint,
  // covering all eight combinations. The manifest and segments always stay old.
  for (int mask = 0; mask < 8; ++mask) {
    TempDir dir;
    for (const auto& [n, bytes] : old_files) spit(dir.file(n), bytes);
    for (int i = 0; i < 3; ++i) {
      if (mask & (1 << i)) spit(dir.file(snapshot_files[i]), new_files.at(snapshot_files[i]));
    }
    auto r = load(dir.path());
    ASSERT_TRUE(r.ok()) << mask;
    // Every mix must load to the same documents, in the same storage order.
    EXPECT_EQ(docs_json(r->collection), expected) << "new files mask " << mask;
  }
}

// A writer process killed at an arbitrary moment (inside an append, a
// checkpoint or between them) loses no record whose append it acknowledged,
// and the reopened directory keeps taking writes.
TEST(Crash, KilledWriterKeepsEveryAcknowledgedRecord) {
  TempDir dir;
  create_collection(dir.path());
  std::set<std::string> acknowledged;
  int next_id = 0;
  for (int round = 0; round < 8; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Child: loads, opens the log and appends forever. It sends each id through the pipe only
    // after its append returned ok, and checkpoints every seventh id. Each failing step exits with
    // its own code.
    if (pid == 0) {
      ::close(fds[0]);
      auto loaded = load_from_path(dir.path());
      if (!loaded.ok()) ::_exit(2);
      auto wal = Wal::open(dir.path(), loaded->manifest, loaded->manifest_on_disk, loaded->tail);
      if (!wal.ok()) ::_exit(3);
      Collection& c = loaded->collection;
      for (int i = next_id;; ++i) {
        WalRecord r = insert_of({make_doc("d" + std::to_string(i), i, {0.5f, 1.5f})});
        // The second argument to append alternates between true and false from one id to the next.
        if (!(*wal)->append(r, i % 2 == 0).ok()) ::_exit(4);
        c.apply_wal_record(r);
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
        if (i % 7 == 0 && !(*wal)->checkpoint(c).ok()) ::_exit(6);
      }
    }
    ::close(fds[1]);
    // Let the writer get going, then kill it at a moment that varies.
    int got = 0, value = 0;
    // The parent waits for 5 + 9 * round acknowledgments, then sleeps round * 700 microseconds
    // before the kill, so the kill lands at a different moment each round.
    while (got < 5 + round * 9 && ::read(fds[0], &value, sizeof value) == sizeof value) {
      acknowledged.insert("d" + std::to_string(value));
      ++got;
    }
    ::usleep(static_cast<useconds_t>(round * 700));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exited on its own failed a step, and its exit code shows which one.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    // Acknowledgments written before the kill are drained. The write end is closed in the parent
    // and the child is dead, so read returns 0 at the end.
    while (::read(fds[0], &value, sizeof value) == sizeof value) {
      acknowledged.insert("d" + std::to_string(value));
    }
    ::close(fds[0]);

    auto r = load(dir.path());
    ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error().message;
    std::set<std::string> present;
    r->collection.docs.for_each([&](const Doc& d) { present.insert(d.id); });
    // Every id acknowledged in any round so far must survive the load.
    for (const auto& id : acknowledged)
      ASSERT_TRUE(present.count(id)) << id << " lost in round " << round;
    // next_id is copied into the next fork, so each round's writer starts a fresh range of ids.
    next_id = 1000000 * (round + 1);  // fresh ids for the next writer
  }
}

TEST(Replay, OnlySegmentsPresentAreVisited) {
  TempDir dir;
  create_collection(dir.path());
  // Numbers far apart: counting up from the checkpoint would never finish.
  const uint64_t active = uint64_t{1} << 62;
  ASSERT_TRUE(save_manifest(dir.path(), Manifest{active, 0, 0, 0}).ok());
  auto seg = [&](uint64_t s) { return dir.file(wal_file_name(s)); };
  spit(seg(3), line_of(insert_of({make_doc("three")})));
  spit(seg(active), line_of(insert_of({make_doc("active")})));
  spit(seg(active + 1), line_of(insert_of({make_doc("future")})));
  // Another spelling of segment 3's number is the same segment, read once.
  spit(dir.file("wal-3.jsonl"), line_of(insert_of({make_doc("unpadded")})));
  // Segment 3 and the active one are replayed, and the one above active is not. Of the two files
  // for number 3, the padded one is the one read.
  EXPECT_EQ(loaded_ids(dir.path()), (std::vector<std::string>{"three", "active"}));
  // The listed numbers are distinct and ascending, with the duplicate spelling of 3 listed once.
  auto listed = list_wal_segments(dir.path());
  ASSERT_TRUE(listed.ok());
  // Segment 1: the empty one the collection was created with.
  EXPECT_EQ(*listed, (std::vector<uint64_t>{1, 3, active, active + 1}));
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(FileRead, FileTooLargeForMemoryIsAnError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit leaves ThreadSanitizer no room for its shadow memory";
#endif
  TempDir dir;
  // A sparse file far larger than the address space the child may use.
  std::string big = dir.file("docs.json");
  {
    FILE* f = std::fopen(big.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The file is sparse at 3 GiB, so it takes no disk space but is larger than the child may map.
    ASSERT_EQ(::ftruncate(::fileno(f), off_t{3} << 30), 0);
    std::fclose(f);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child limits its address space to 1 GiB, so read_file cannot allocate room for the file
    // and must report ENOMEM. Each failed check exits with its own code.
    struct rlimit lim = {off_t{1} << 30, off_t{1} << 30};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(10);
    std::string out;
    int err = 0;
    bool ok = read_file(big, out, err);
    if (ok) ::_exit(11);
    if (err != ENOMEM) ::_exit(12);
    auto docs = load_docs(dir.path());
    if (docs.ok()) ::_exit(13);
    if (docs.error().message != "read docs.json failed: Cannot allocate memory (os error 12)")
      ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal here means the reader crashed instead of returning an error.
  ASSERT_TRUE(WIFEXITED(status)) << "the reader died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// Large records are serialised in pieces on the worker pool; the bytes are
// those of one sequential pass over the documents.
TEST(WalRecordJson, PiecewiseSerialisationMatchesOnePass) {
  // Record sizes range from empty up to 1000 documents, with several values close together around
  // 64.
  for (size_t n : {0u, 1u, 63u, 64u, 65u, 257u, 1000u}) {
    WalRecord rec;
    rec.op = WalRecord::Op::Upsert;
    for (size_t i = 0; i < n; ++i) {
      Doc d;
      d.id = "doc-" + std::to_string(i);
      // Unequal sizes, so the pieces hold different amounts of text.
      d.vectors["v"] = DenseVec(1 + (i * 37) % 50, static_cast<float>(i) / 7.0f);
      if (i % 3 == 0) d.fields["t"] = std::string(i % 40, 'x');
      rec.docs.push_back(std::move(d));
    }
    std::string expect = "{\"op\":\"upsert\",\"docs\":[";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) expect += ",";
      expect += doc_to_json(rec.docs[i]);
    }
    expect += "]}";
    EXPECT_EQ(wal_record_to_json(rec), expect) << n;
  }
}

TEST(MissingSegments, TheActiveOneAndGapsAfterTheCheckpoint) {
  struct Case {
    const char* name;
    Manifest m;
    std::vector<uint64_t> present;
    std::vector<MissingSegments> missing;
  };
  // Missing segments are given as inclusive ranges over the numbers from checkpoint + 1 to active
  // that have no file. Numbers at or below the checkpoint, or above the active one, are ignored.
  // For example, with active 9, checkpoint 1 and files 2 and 5, the result is 3 to 4 and 6 to 9.
  const Case cases[] = {
      {"active present", {3, 2, 0, 0}, {3}, {}},
      {"active missing", {3, 2, 0, 0}, {}, {{3, 3}}},
      {"folded ones and a stray next one do not count", {3, 2, 0, 0}, {1, 2, 4}, {{3, 3}}},
      {"never rolled", {0, 0, 0, 0}, {}, {}},
      {"nothing after the checkpoint", {2, 2, 0, 0}, {}, {}},
      {"a gap", {5, 0, 0, 0}, {1, 2, 4, 5}, {{3, 3}}},
      {"a gap and the active one", {9, 1, 0, 0}, {2, 5}, {{3, 4}, {6, 9}}},
      {"far apart numbers are not enumerated", {UINT64_MAX, 0, 0, 0}, {7}, {{8, UINT64_MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missing_wal_segments(c.m, c.present), c.missing);
  }
  // Each range is named first to last, and a one-segment range by its single file name.
  EXPECT_EQ(missing_segments_warning("d", {{3, 4}, {6, 6}}),
            "log segments " + wal_file_name(3) + " to " + wal_file_name(4) + ", " +
                wal_file_name(6) +
                " missing in \"d\": changes logged there after the last checkpoint are lost");
}
