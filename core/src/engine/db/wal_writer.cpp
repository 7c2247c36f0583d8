// Wal: the writable side of a collection directory, kept by the shared state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/storage/file_system.h"
#include "tesk/engine/db/snapshot.h"
#include "tesk/engine/storage/snapshot_commit.h"
#include "tesk/engine/db/wal_writer.h"

namespace tesk::engine {

namespace {

// Makes the active segment hold exactly the records memory holds: cut it back
// to `keep` bytes and/or end it with a line feed, then sync. Without this a
// torn fragment left by a crash would prefix the next record's line, and
// that line, no longer last, would fail every later load.
//
// `seen`, when given, is what the load saw of this segment: if the file
// differs now, someone wrote the directory after the load, and cutting the
// file back would destroy their records, so the open fails instead.
Status repair_segment(const std::string& path, uint64_t keep, bool add_newline,
                      const WalTail* seen) {
  auto changed_error = [&]() {
    return Error::internal("open wal segment failed: " + path +
                           " changed since the collection was loaded");
  };
  int fd = sys::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && keep == 0) {
      if (seen && seen->exists) return changed_error();
      return Status::OK();
    }
    return os_error("open wal segment", errno);
  }
  struct stat st;
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = os_error("open wal segment", errno);
  } else if ((seen && (!seen->exists || seen->size != static_cast<uint64_t>(st.st_size))) ||
             static_cast<uint64_t>(st.st_size) < keep) {
    result = changed_error();
  } else {
    bool changed = false;
    if (static_cast<uint64_t>(st.st_size) > keep) {
      if (sys::ftruncate(fd, static_cast<off_t>(keep)) != 0) {
        result = os_error("truncate torn wal tail", errno);
      }
      changed = true;
    }
    if (result.ok() && add_newline) {
      if (sys::pwrite(fd, "\n", 1, static_cast<off_t>(keep)) != 1) {
        result = os_error("append wal segment", errno ? errno : EIO);
      }
      changed = true;
    }
    if (result.ok() && changed && sys::fsync(fd) != 0) result = os_error("fsync wal segment", errno);
  }
  sys::close(fd);
  return result;
}

}  // namespace

Result<std::unique_ptr<Wal>> Wal::open(std::string dir, const Manifest& manifest,
                                       bool manifest_on_disk, const WalTail& tail) {
  // The manifest must still be the one the load replayed against.
  auto now = read_manifest(dir);
  if (!now.ok()) return std::move(now).error();
  if (now->on_disk != manifest_on_disk || !(now->manifest == manifest)) {
    return Error::internal("open wal segment failed: " + join_path(dir, kManifestFile) +
                           " changed since the collection was loaded");
  }
  Manifest m = detail::appendable(manifest);
  if (!manifest_on_disk || !(m == manifest)) TESK_RETURN_IF_ERROR(save_manifest(dir, m));
  std::string path = join_path(dir, wal_file_name(m.wal_active_seq));
  if (tail.seq == m.wal_active_seq) {
    // Keep what replay applied; a segment replay did not read (outside the
    // range) contributed nothing, so nothing of it may stay.
    bool replayed = tail.exists && manifest.wal_checkpoint_seq < manifest.wal_active_seq;
    TESK_RETURN_IF_ERROR(
        repair_segment(path, replayed ? tail.valid_len : 0, replayed && tail.needs_newline, &tail));
  } else {
    // The manifest was never rolled: this segment was not even looked at.
    TESK_RETURN_IF_ERROR(repair_segment(path, 0, false, nullptr));
  }
  return std::unique_ptr<Wal>(new Wal(std::move(dir), m));
}

Result<std::unique_ptr<Wal>> Wal::create(const Collection& c, std::string dir) {
  if (int e = create_dir_all(dir)) return os_error("create_dir_all", e);
  TESK_RETURN_IF_ERROR(finish_snapshot_commit(dir));
  auto m = load_or_init_manifest(dir);
  if (!m.ok()) return std::move(m).error();
  std::unique_ptr<Wal> wal(new Wal(std::move(dir), *m));
  TESK_RETURN_IF_ERROR(wal->checkpoint(c));
  // The new active segment must start empty: a stray file of that name holds
  // nothing this collection wrote.
  TESK_RETURN_IF_ERROR(repair_segment(
      join_path(wal->dir_, wal_file_name(wal->manifest_.wal_active_seq)), 0, false, nullptr));
  return wal;
}

Wal::~Wal() {
  close_segment();
}

Manifest Wal::manifest() const {
  std::lock_guard<std::mutex> lock(checkpoint_mu_);
  return manifest_;
}

void Wal::close_segment() {
  if (fd_ >= 0) sys::close(fd_);
  fd_ = -1;
  size_ = 0;
}

Status Wal::open_segment() {
  auto fd = detail::open_segment_for_append(dir_, manifest_.wal_active_seq, size_);
  if (!fd.ok()) return std::move(fd).error();
  fd_ = *fd;
  return Status::OK();
}

Result<uint64_t> Wal::append(const WalRecordView& record, bool full_sync,
                             const std::function<void()>* before_sync) {
  if (broken_) {
    return Error::internal(
        "append wal segment failed: the segment could not be cut back after an earlier failed "
        "append; reopen the collection");
  }
  if (fd_ < 0) TESK_RETURN_IF_ERROR(open_segment());
  text_.assign(record);
  bool cut_back_failed = false;
  Status s = detail::append_record_bytes(fd_, size_, text_.parts(), full_sync, cut_back_failed,
                                         before_sync);
  const uint64_t n = text_.size();
  // Do not keep a huge batch's buffers alive between appends.
  text_.release_if_large();
  if (!s.ok()) {
    if (cut_back_failed) broken_ = true;
    return std::move(s).error();
  }
  size_ += n;
  return n;
}

Status Wal::checkpoint(const Collection& c, bool* committed) {
  std::lock_guard<std::mutex> lock(checkpoint_mu_);
  bool done = false;
  Status st = checkpoint_locked(c, done);
  if (committed) *committed = done;
  return st;
}

Status Wal::checkpoint_locked(const Collection& c, bool& committed) {
  committed = false;
  // A commit whose clean-up failed is completed first: its record names the
  // temporary files this snapshot is about to write.
  if (commit_unfinished_) {
    TESK_RETURN_IF_ERROR(finish_snapshot_commit(dir_));
    commit_unfinished_ = false;
  }
  SnapshotCommit commit;
  SnapshotMemory next;
  TESK_RETURN_IF_ERROR(prepare_snapshot_files(c, dir_, &memory_, commit, next));
  Manifest rolled = manifest_.rolled();
  TESK_RETURN_IF_ERROR(prepare_manifest(dir_, rolled, commit));
  // The segment the new manifest names exists from the commit on, so a load
  // that does not find it knows records were lost.
  TESK_RETURN_IF_ERROR(detail::create_empty_segment(dir_, rolled.wal_active_seq));
  Status st = commit_prepared_snapshot(dir_, commit, committed);
  // Before the commit point nothing changed: the cached manifest and the
  // remembered files still describe the directory. The new empty segment
  // goes again: a manifest derived from the segments present (when
  // manifest.json is lost) must not take it for the active one.
  if (!committed) {
    (void)sys::unlink(join_path(dir_, wal_file_name(rolled.wal_active_seq)).c_str());
    return st;
  }
  // From here on the snapshot holds everything: appends go to the next
  // segment, opened on the first append, even if the clean-up below failed
  // (a load completes the commit, so records written to the old segment
  // would be skipped by replay).
  close_segment();
  manifest_ = rolled;
  broken_ = false;  // a damaged segment is folded and about to be pruned
  memory_ = std::move(next);
  if (!st.ok()) {
    commit_unfinished_ = true;
    return st;
  }
  // The commit's last directory fsync made the new manifest durable: the
  // segments it folds can go.
  return prune_wal_segments(dir_, rolled);
}

}  // namespace tesk::engine
