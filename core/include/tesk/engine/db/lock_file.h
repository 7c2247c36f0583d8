// The cross-process lock of a collection directory.
//
// An advisory whole-file lock (flock) on "tesk.lock" in the directory: any
// number of read-only openers share it, a writer holds it exclusively. It is
// never waited for: a conflict is reported at once. Inside one process every
// handle on a path string shares one lock (flock locks belong to the open
// file description, so a second descriptor of the same file in the same
// process would conflict with the first); the lock is released when the last
// holder drops its share. The registry of locks is keyed by the path string
// exactly as given, so two spellings of one directory are two keys (and
// conflict like two processes).
#pragma once

#include <memory>
#include <string>

#include "tesk/error.h"

namespace tesk::engine {

inline constexpr const char* kLockFile = "tesk.lock";

// An open descriptor of "tesk.lock" holding the lock; closing it releases
// the lock.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct ProcessLock {
  std::shared_ptr<LockFile> file;
  // True when this call took the lock from the file system, i.e. no live
  // holder in this process had it: another process may have written the
  // directory since this process last looked.
  bool fresh = false;
};

// Takes (or shares) the process lock of `path`. Creates the directory and an
// empty "tesk.lock" as needed (the file is never written or truncated). A
// shared lock is taken through a descriptor opened for reading when the
// lock file exists but cannot be opened for writing (a collection on a
// read-only mount or in another user's folder stays readable). A lock file
// that was deleted (by a destroy) between its opening and its locking is
// not kept: the call starts over with the file now at the path.
// Errors:
//  - InvalidArgument "Collection at {} is already open as read-only in this
//    process. Close all read-only handles before opening for writing."
//  - InvalidArgument "Collection at {} is already open by another process
//    (flock error: {os error}). Close all other processes before reopening."
//  - InvalidArgument "Collection at {} is locked for writing by another
//    process (flock error: {reason}). Wait for the writer to finish before
//    reading."
//  - Internal "create_dir_all failed: {}", "open lock file {} failed: {}".
Result<ProcessLock> acquire_process_lock(const std::string& path, bool exclusive);

// Forgets the registry entry of `path` (destroy); live holders keep their
// descriptor.
void forget_process_lock(const std::string& path);

// The exclusive lock a destroy of `path` holds while it deletes files. When
// a handle of this process holds the lock exclusively, no other process can
// hold it and that share is returned. When this process holds it shared
// (read-only handles only), the shared lock is converted to an exclusive one
// if no other process holds it; otherwise it is taken afresh (creating
// "tesk.lock" in the existing directory if needed). Never waits. Errors
// (Internal): "failed to destroy collection: in use by another process:
// {quoted path}", "failed to destroy collection: {os error}".
Result<std::shared_ptr<LockFile>> lock_for_destroy(const std::string& path);

}  // namespace tesk::engine
