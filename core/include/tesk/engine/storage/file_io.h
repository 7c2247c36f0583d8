// Small POSIX file helpers shared by the snapshot files, the manifest and the
// write-ahead log: OS error texts, whole-file reads, a buffered writer that
// streams into a file descriptor, and the crash-safe file replacement.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tesk/error.h"

namespace tesk::engine {

// The operating system's description of an error number followed by the
// number itself: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// An Internal error "{what} failed: {os error}".
Error os_error(std::string_view what, int err);

// `dir` joined with `name` by one '/'.
std::string join_path(std::string_view dir, std::string_view name);

// True when stat() succeeds on the path (any failure counts as absent).
bool path_exists(const std::string& path);

// Reads everything from an open descriptor. On failure returns the errno in
// `err` and false; a file too large to hold in memory fails with ENOMEM
// (EFBIG beyond the largest string), never with an exception.
bool read_fd(int fd, std::string& out, int& err);

// Reads a whole file. On failure returns the errno in `err` and false.
bool read_file(const std::string& path, std::string& out, int& err);

// Creates a directory and its missing parents (0777 before the umask).
// Returns 0 or the errno of the failing step.
int create_dir_all(const std::string& dir);

// fsync of a directory, so that renames and unlinks inside it are durable.
// Best effort: the caller decides whether a failure matters.
int sync_dir(const std::string& dir);

// The temporary name used by atomic_write: the target with its extension
// (the text after the last '.' of the file name) replaced by "tmp".
std::string tmp_path_for(const std::string& target);

// What tells one version of a file from another without reading it: the
// inode, size and modification time. A file this process wrote and nobody
// touched since keeps its identity.
struct FileIdentity {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// stat()/fstat() into an identity; false when the call fails.
bool stat_identity(const std::string& path, FileIdentity& out);
bool fstat_identity(int fd, FileIdentity& out);

// A file opened for reading, closed when the object goes.
class ReadFile {
 public:
  ReadFile() = default;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();
  bool open(const std::string& path);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// An output file with a write buffer. Every failure is recorded once, with
// the errno of the failing system call; later calls then do nothing.
class FileWriter {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  // Opens for writing, creating or truncating (0666 before the umask).
  bool open_truncate(const std::string& path);

  // The buffer the caller appends to; flush_if_full() writes it out once it
  // has grown past the threshold.
  std::string& buffer() { return buf_; }
  void flush_if_full() {
    if (buf_.size() >= kFlushThreshold) flush();
  }
  void flush();
  // Bytes of the file so far, buffered ones included.
  uint64_t position() const { return written_ + buf_.size(); }
  // Appends `len` bytes of another file, from `offset`, after the buffered
  // bytes: copy_file_range (an in-kernel copy, or a shared extent where the
  // file system offers it), read/write where it is not available. A source
  // shorter than asked is a write failure (EIO).
  void copy_from(int src_fd, uint64_t offset, uint64_t len);
  // fsync after a flush.
  bool sync();
  bool close();

  bool ok() const { return err_ == 0; }
  int error() const { return err_; }
  // Which step failed: true when the error came from write(), false when it
  // came from open/fsync/close.
  enum class Step { None, Open, Write, Sync, Close };
  Step failed_step() const { return step_; }

  static constexpr size_t kFlushThreshold = 1 << 20;
  static constexpr uint64_t kWriteBackChunk = 8u << 20;

 private:
  void fail(Step s, int err) {
    if (err_ == 0) {
      err_ = err;
      step_ = s;
    }
  }

  int fd_ = -1;
  std::string buf_;
  uint64_t written_ = 0;  // bytes handed to write()
  uint64_t hinted_ = 0;   // bytes whose write-back has been started
  int err_ = 0;
  Step step_ = Step::None;
};

// Writes all bytes to fd, retrying interrupted and partial writes.
// Returns 0 or the errno.
int write_all(int fd, const char* data, size_t size);
// The same for several buffers written in order, in as few writev calls as
// the kernel allows (one, unless a write comes back short).
int write_all(int fd, std::span<const std::string_view> parts);

// Replaces `target` crash-safely: write the bytes to the temporary name,
// fsync it, rename it over the target, fsync the directory (failures of that
// last step are ignored). Errors (kind Internal): "create temp file failed:
// {}", "write temp file failed: {}", "sync temp file failed: {}", "atomic
// rename failed: {}". A failed step leaves the temporary file behind.
Status atomic_write(const std::string& target, std::string_view bytes);

// The first half of atomic_write: the bytes written to the temporary name
// and fsynced, the target untouched (a group of such files is then
// committed together, snapshot_commit.h). Errors as atomic_write's.
Status write_temp_file(const std::string& target, std::string_view bytes);

// The same protocol for content produced piecewise: `produce` appends to the
// writer's buffer and calls flush_if_full() as it goes, so large files never
// sit whole in memory. With `rename` false the file is written and synced
// under its temporary name only; commit_tmp() renames it later, so a group
// of files can be renamed in one burst.
template <typename F>
Status atomic_write_stream(const std::string& target, F&& produce, bool rename = true);
Status finish_atomic_write(FileWriter& w, const std::string& target, bool rename);
// Renames a synced temporary file over its target ("atomic rename failed: {}").
Status commit_tmp(const std::string& target);

template <typename F>
Status atomic_write_stream(const std::string& target, F&& produce, bool rename) {
  std::string tmp = tmp_path_for(target);
  FileWriter w;
  if (!w.open_truncate(tmp)) return os_error("create temp file", w.error());
  produce(w);
  return finish_atomic_write(w, target, rename);
}

}  // namespace tesk::engine
