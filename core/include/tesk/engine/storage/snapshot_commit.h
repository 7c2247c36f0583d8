// All-or-nothing replacement of a group of snapshot files.
//
// A checkpoint replaces several files (schema, documents, index maps,
// manifest). Renaming them one by one would let a crash between two renames
// leave a directory that mixes two snapshots: a new schema with old
// documents, new documents with the old manifest (whose log segment replay
// would then apply a second time), index files that do not describe the
// documents. So a snapshot is written in three steps:
//
//   1. every new file is written under its temporary name ("schema.tmp",
//      "docs-2.tmp", ...) and fsynced, then the directory is fsynced;
//   2. the commit record "snapshot-commit.json" is written (temporary
//      name, fsync, rename): it lists the files whose temporary file
//      replaces them and the files to remove. Its rename is the commit
//      point: before it the directory holds the old snapshot, after it the
//      new one;
//   3. the directory is fsynced, the renames and removals are carried out,
//      the directory is fsynced again and the record is deleted (and the
//      deletion made durable before any later snapshot writes temporary
//      files the stale record could name).
//
// A writer that opens a directory holding a record finishes step 3 first
// (finish_snapshot_commit); a read-only load must not write, so it reads
// each listed file from its temporary name instead and treats the removed
// ones as absent (SnapshotView). Without a record, temporary files are
// leftovers of a snapshot that never committed: nothing reads them and the
// next snapshot overwrites them.
//
// The record is pretty JSON:
//   {"replace": ["schema.json", "docs.json", "manifest.json"],
//    "remove": ["docs-0.json"]}
// Only the names of snapshot files are accepted in it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tesk/error.h"

namespace tesk::engine {

inline constexpr const char* kSnapshotCommitFile = "snapshot-commit.json";

struct SnapshotCommit {
  std::vector<std::string> replace;  // file names whose temporary file replaces them
  std::vector<std::string> remove;   // file names to delete
  bool empty() const { return replace.empty() && remove.empty(); }
};

std::string snapshot_commit_to_json(const SnapshotCommit& c);
// InvalidArgument with the reader's message, or for a name that is not a
// snapshot file.
Result<SnapshotCommit> snapshot_commit_from_json(std::string_view text);

// Whether the name is one a commit record may list: schema.json, docs.json,
// docs-{k}.json, inverted_indexes.json, fts_indexes.json, manifest.json.
bool is_snapshot_file_name(std::string_view name);

// The record of a directory, if it holds one. Errors: "read snapshot commit
// failed: {}", "parse snapshot commit failed: {}".
Result<std::optional<SnapshotCommit>> read_snapshot_commit(const std::string& dir);

// Steps 2 and 3 for files already written and synced under their temporary
// names (step 1, including its directory fsync, is the caller's). Returns
// whether the commit point was passed: an error with `committed` false left
// every file as it was (the temporary files stay behind); with `committed`
// true the new snapshot stands and only the clean-up failed, which the next
// finish_snapshot_commit completes. An empty commit does nothing.
Status commit_snapshot(const std::string& dir, const SnapshotCommit& commit, bool& committed);

// Carries out the record the directory holds, if any: the renames whose
// temporary file is still there, the removals, a directory fsync, then the
// record is deleted and the deletion synced. Writers only.
Status finish_snapshot_commit(const std::string& dir);

// Where a reader finds the snapshot files of a directory: the final names,
// or, while a commit record is pending, the temporary files it names.
class SnapshotView {
 public:
  // Reads the directory's record (errors of read_snapshot_commit).
  static Result<SnapshotView> open(const std::string& dir);

  // The path to read the file from.
  std::string path(const std::string& name) const;
  // Whether the file exists in the snapshot the view shows.
  bool exists(const std::string& name) const;

 private:
  std::string dir_;
  std::optional<SnapshotCommit> pending_;
};

}  // namespace tesk::engine
