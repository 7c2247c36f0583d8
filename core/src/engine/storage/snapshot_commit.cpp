// The commit record of a snapshot write.
#include "tesk/engine/storage/snapshot_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/storage/file_system.h"
#include "tesk/model_json.h"

namespace tesk::engine {

namespace {

// Accepts "docs-<n>.json" where n is 1 to 10 decimal digits with no leading zero. "docs-0.json"
// and "docs-12.json" pass, while "docs-07.json", "docs-.json" and "docs-1a.json" do not.
bool is_docs_segment_name(std::string_view name) {
  constexpr std::string_view prefix = "docs-", suffix = ".json";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.size() > 1 && digits[0] == '0') return false;
  return digits.size() <= 10 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every name must pass is_snapshot_file_name, so a record can only name the fixed snapshot files
// and never a path containing a slash.
std::vector<std::string> read_names(JsonReader& r) {
  if (r.peek() != '[') r.fail("invalid type: expected a sequence of file names");
  std::vector<std::string> out;
  r.begin_array();
  while (r.next_element()) {
    if (r.peek() != '"') r.fail("invalid type: expected a file name");
    std::string name = r.parse_string();
    if (!is_snapshot_file_name(name)) r.fail("not a snapshot file: " + name);
    out.push_back(std::move(name));
  }
  return out;
}

void write_names(JsonWriter& w, const char* key, const std::vector<std::string>& names) {
  w.key(key);
  w.begin_array();
  for (const std::string& n : names) w.string(n);
  w.end_array();
}

Status sync_dir_checked(const std::string& dir) {
  if (int e = sync_dir(dir)) return os_error("fsync collection directory", e);
  return Status::OK();
}

// Step 3: the renames and removals the record lists, then the record goes.
// Safe to repeat: a rename whose temporary file is gone was done already.
Status carry_out(const std::string& dir, const SnapshotCommit& commit) {
  // The record must be durable before the first rename, or a power loss
  // could keep some renames and lose the record that completes them.
  TESK_RETURN_IF_ERROR(sync_dir_checked(dir));
  // Renames each listed temporary file over its target. A failed rename whose temporary file is
  // absent was already done by an earlier run, which lets recovery repeat this step.
  for (const std::string& name : commit.replace) {
    std::string target = join_path(dir, name);
    std::string tmp = tmp_path_for(target);
    if (sys::rename(tmp.c_str(), target.c_str()) != 0) {
      if (errno == ENOENT && !path_exists(tmp)) continue;
      return os_error("atomic rename", errno);
    }
  }
  for (const std::string& name : commit.remove) {
    std::string path = join_path(dir, name);
    // A file that is already gone counts as removed, for the same reason.
    if (sys::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return os_error("remove " + name, errno);
    }
  }
  // The renames and removals must be durable before the record is removed, or a crash could leave
  // neither the record nor the finished files.
  TESK_RETURN_IF_ERROR(sync_dir_checked(dir));
  std::string record = join_path(dir, kSnapshotCommitFile);
  if (sys::unlink(record.c_str()) != 0 && errno != ENOENT) {
    return os_error("remove " + std::string(kSnapshotCommitFile), errno);
  }
  // A later snapshot writes temporary files of the same names: the stale
  // record must be gone for good before then.
  return sync_dir_checked(dir);
}

}  // namespace

bool is_snapshot_file_name(std::string_view name) {
  return name == "schema.json" || name == "docs.json" || name == "inverted_indexes.json" ||
         name == "fts_indexes.json" || name == "manifest.json" || is_docs_segment_name(name);
}

// Both lists are written even when empty, because the reader requires both keys.
std::string snapshot_commit_to_json(const SnapshotCommit& c) {
  std::string out;
  JsonWriter w(out, true);
  w.begin_object();
  write_names(w, "replace", c.replace);
  write_names(w, "remove", c.remove);
  w.end_object();
  return out;
}

Result<SnapshotCommit> snapshot_commit_from_json(std::string_view text) {
  return read_whole<SnapshotCommit>(text, [](JsonReader& r) {
    // Both keys are required and unknown keys are skipped. read_names checks every name in each
    // list.
    if (r.peek() != '{') r.fail("invalid type: expected a snapshot commit record");
    SnapshotCommit c;
    FieldTracker t({"replace", "remove"});
    r.begin_object();
    std::string key;
    while (r.next_key(key)) {
      switch (t.see(key)) {
        case 0: c.replace = read_names(r); break;
        case 1: c.remove = read_names(r); break;
        default: r.skip_value();
      }
    }
    t.require({0, 1});
    return c;
  });
}

Result<std::optional<SnapshotCommit>> read_snapshot_commit(const std::string& dir) {
  std::string text;
  int err = 0;
  if (!read_file(join_path(dir, kSnapshotCommitFile), text, err)) {
    // A missing record file means no commit is pending, which returns an empty optional rather
    // than an error.
    if (err == ENOENT) return std::optional<SnapshotCommit>();
    return os_error("read snapshot commit", err);
  }
  auto c = snapshot_commit_from_json(text);
  if (!c.ok()) return Error::internal("parse snapshot commit failed: " + c.error().message);
  return std::optional<SnapshotCommit>(std::move(*c));
}

// Does nothing for an empty commit. Otherwise the record is written and fsynced as a temporary
// file, and its rename by commit_tmp is the commit point. committed becomes true there, so if
// carry_out fails later, the record stays for finish_snapshot_commit to complete.
Status commit_snapshot(const std::string& dir, const SnapshotCommit& commit, bool& committed) {
  committed = false;
  if (commit.empty()) return Status::OK();
  // The record itself is written like any other file; its rename is the
  // commit point.
  std::string record = join_path(dir, kSnapshotCommitFile);
  TESK_RETURN_IF_ERROR(atomic_write_stream(
      record, [&](FileWriter& w) { w.buffer() += snapshot_commit_to_json(commit); },
      /*rename=*/false));
  TESK_RETURN_IF_ERROR(commit_tmp(record));
  committed = true;
  return carry_out(dir, commit);
}

// Recovery step: carries out a record left by an interrupted commit, or does nothing when there is
// none.
Status finish_snapshot_commit(const std::string& dir) {
  auto pending = read_snapshot_commit(dir);
  if (!pending.ok()) return std::move(pending).error();
  if (!*pending) return Status::OK();
  return carry_out(dir, **pending);
}

// Captures the pending record once. Later calls to path and exists use it without reading the
// directory again.
Result<SnapshotView> SnapshotView::open(const std::string& dir) {
  auto pending = read_snapshot_commit(dir);
  if (!pending.ok()) return std::move(pending).error();
  SnapshotView v;
  v.dir_ = dir;
  v.pending_ = std::move(*pending);
  return v;
}

// While a commit is pending, a replaced name may not be renamed yet, so its temporary file is used
// when present. Once the rename is done, the final path is used.
std::string SnapshotView::path(const std::string& name) const {
  std::string final_path = join_path(dir_, name);
  if (pending_ && std::find(pending_->replace.begin(), pending_->replace.end(), name) !=
                      pending_->replace.end()) {
    std::string tmp = tmp_path_for(final_path);
    if (path_exists(tmp)) return tmp;
  }
  return final_path;
}

// A name in the pending remove list counts as absent even if its file still exists.
bool SnapshotView::exists(const std::string& name) const {
  if (pending_ &&
      std::find(pending_->remove.begin(), pending_->remove.end(), name) != pending_->remove.end()) {
    return false;
  }
  return path_exists(path(name));
}

}  // namespace tesk::engine
