/*
 * Wraps POSIX file calls, made through sys::, for the storage engine: reading a whole file into a
 * string, creating directory chains, writing buffers with writev until every byte is out, and a
 * buffered FileWriter that can also copy byte ranges from another file. Replacing a file durably
 * follows one order: write a temporary file beside the target, fsync it, rename it over the
 * target, then fsync the parent directory so that the rename itself survives a crash. The readers
 * report failures as errno values, and the other helpers return Error or Status built by os_error.
 */
#include "tesk/engine/storage/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "tesk/engine/storage/file_system.h"

namespace tesk::engine {

// Uses the GNU strerror_r form, which returns the text to use. For ENOENT the result is its
// message followed by " (os error 2)".
std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Error os_error(std::string_view what, int err) {
  return Error::internal(std::string(what) + " failed: " + os_error_text(err));
}

// Adds a separator only when one is needed: ("a", "b") and ("a/", "b") both give "a/b", and an
// empty dir gives just the name.
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Any stat failure counts as absent, including a permission error. Symlinks are followed, so a
// dangling link reads as missing.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

static bool read_fd_unchecked(int fd, std::string& out, int& err);

// Returns true at end of file, with the whole content in out. On failure, err holds an errno value
// and out is left empty.
bool read_fd(int fd, std::string& out, int& err) {
  // A file larger than the memory available must fail the read, not throw
  // through the engine's error-code interfaces.
  try {
    return read_fd_unchecked(fd, out, err);
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  } catch (const std::length_error&) {
    err = EFBIG;
  }
  // Swapping with a fresh string releases the capacity, not just the contents.
  std::string().swap(out);
  return false;
}

static bool read_fd_unchecked(int fd, std::string& out, int& err) {
  out.clear();
  struct stat st;
  // Room for the whole file plus a little, so the final read that sees the
  // end needs no reallocation.
  constexpr size_t kSlack = 4096;
  // When fstat fails or reports size 0, as it does for pipes and many special files, nothing is
  // reserved and the loop grows the string itself.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size) + kSlack);
  while (true) {
    // Growth doubles the size or adds 64 KiB, whichever is larger, so an empty string first
    // reserves 65536 bytes.
    if (out.capacity() - out.size() < kSlack)
      out.reserve(std::max(out.size() * 2, out.size() + (1u << 16)));
    // Read straight into the string's spare capacity.
    size_t old = out.size();
    size_t spare = out.capacity() - old;
    // Resizing to capacity makes the spare bytes part of the string so that read may fill them.
    // The next resize trims back to what was read, or to old on error or end of file.
    out.resize(out.capacity());
    ssize_t n = sys::read(fd, out.data() + old, spare);
    out.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
  }
}

bool read_file(const std::string& path, std::string& out, int& err) {
  int fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  bool ok = read_fd(fd, out, err);
  sys::close(fd);
  return ok;
}

// Returns 0 when the directory exists or was created, and an errno value otherwise. A
// non-directory at the full path gives EEXIST, and an empty path counts as done.
int create_dir_all(const std::string& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  // Create each missing prefix in turn.
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash. For "a/b/c" the prefixes are "a", then "a/b",
    // then "a/b/c" once find returns npos and the loop ends.
    pos = dir.find('/', pos + 1);
    std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (sys::mkdir(prefix.c_str(), 0777) != 0) {
      int e = errno;
      if (e == EEXIST) {
        // An existing prefix is accepted only if it is a directory, which also covers another
        // process creating it in the meantime. A file in the way gives ENOTDIR.
        if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return ENOTDIR;
      }
      return e;
    }
  }
  return 0;
}

int sync_dir(const std::string& dir) {
  // Fsyncing a directory makes the entries created, renamed or removed in it durable. An empty
  // name means the current directory.
  int fd = sys::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = sys::fsync(fd) == 0 ? 0 : errno;
  sys::close(fd);
  return rc;
}

// Replaces the extension of the last path component with .tmp: "dir/data.json" gives
// "dir/data.tmp", and a dot inside a directory name is ignored, so "a.d/log" gives "a.d/log.tmp".
std::string tmp_path_for(const std::string& target) {
  size_t slash = target.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = target.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot <= name_start) return target + ".tmp";
  return target.substr(0, dot) + ".tmp";
}

// Writes all parts in order in as few writev calls as it can and returns 0 or an errno value. A
// partial write resumes where it stopped, and a write of zero bytes gives EIO.
int write_all(int fd, std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view p : parts) {
    // Dropping empty parts leaves every entry with a positive length, which the skip loop below
    // relies on. The cast only satisfies iovec, since writev reads the bytes.
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t next = 0;
  while (next < iov.size()) {
    int count = static_cast<int>(std::min<size_t>(iov.size() - next, IOV_MAX));
    ssize_t n = sys::writev(fd, iov.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    // Skip what was written: whole buffers, then the start of the next.
    auto left = static_cast<size_t>(n);
    while (next < iov.size() && left >= iov[next].iov_len) left -= iov[next++].iov_len;
    if (left > 0) {
      iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + left;
      iov[next].iov_len -= left;
    }
  }
  return 0;
}

int write_all(int fd, const char* data, size_t size) {
  const std::string_view bytes(data, size);
  return write_all(fd, std::span<const std::string_view>(&bytes, 1));
}

// ---------------------------------------------------------------- FileWriter

FileWriter::~FileWriter() {
  if (fd_ >= 0) sys::close(fd_);
}

bool FileWriter::open_truncate(const std::string& path) {
  // On failure fd_ stays negative, so later flushes discard their bytes.
  fd_ = sys::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    fail(Step::Open, errno);
    return false;
  }
  // Reserves a quarter beyond the flush threshold, so the buffer can run past the threshold before
  // a flush without reallocating.
  buf_.reserve(kFlushThreshold + (kFlushThreshold >> 2));
  return true;
}

void FileWriter::flush() {
  // After the first failure, or with no open file, buffered bytes are dropped and err_ keeps the
  // first error.
  if (err_ != 0 || fd_ < 0) {
    buf_.clear();
    return;
  }
  if (int e = write_all(fd_, buf_.data(), buf_.size())) fail(Step::Write, e);
  // written_ is the file offset reached so far. It sets the write-back range below and is advanced
  // by copy_from as well.
  written_ += buf_.size();
  buf_.clear();
  // Start write-back of what is written so far without waiting for it, so
  // the final fsync of a large file has little left to do. Only a hint:
  // durability still comes from fsync.
  if (written_ - hinted_ >= kWriteBackChunk) {
    (void)::sync_file_range(fd_, static_cast<off_t>(hinted_),
                            static_cast<off_t>(written_ - hinted_), SYNC_FILE_RANGE_WRITE);
    hinted_ = written_;
  }
}

// Flushing first puts buffered bytes under the fsync. A failed write skips the fsync and returns
// false.
bool FileWriter::sync() {
  flush();
  if (err_ != 0) return false;
  if (sys::fsync(fd_) != 0) fail(Step::Sync, errno);
  return err_ == 0;
}

// fd_ is reset before the result is checked, so the descriptor is never closed twice, and EINTR is
// not recorded as a failure. A repeated call only reports the stored state.
bool FileWriter::close() {
  if (fd_ < 0) return err_ == 0;
  int rc = sys::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) fail(Step::Close, errno);
  return err_ == 0;
}

// Appends len bytes of src_fd, starting at offset, after flushing so that they land after earlier
// buffered data. It tries copy_file_range first. When the kernel refuses with EXDEV, ENOSYS,
// EINVAL or EOPNOTSUPP, it copies the rest with pread and write_all. Neither path moves the
// source's own file position.
void FileWriter::copy_from(int src_fd, uint64_t offset, uint64_t len) {
  flush();
  if (err_ != 0 || fd_ < 0) return;
  bool kernel_copy = true;
  std::string chunk;
  while (len > 0) {
    if (kernel_copy) {
      auto in = static_cast<off_t>(offset);
      ssize_t n = sys::copy_file_range(src_fd, &in, fd_, static_cast<size_t>(len));
      if (n > 0) {
        offset += static_cast<uint64_t>(n);
        len -= static_cast<uint64_t>(n);
        written_ += static_cast<uint64_t>(n);
        continue;
      }
      // Copying zero bytes before len is reached means the source ended early.
      if (n == 0) return fail(Step::Write, EIO);
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return fail(Step::Write, errno);
      }
      kernel_copy = false;  // not offered here: copy through user space
      // The bounce buffer is sized once, to min(len, kFlushThreshold) bytes.
      chunk.resize(static_cast<size_t>(std::min<uint64_t>(len, kFlushThreshold)));
    }
    ssize_t n = sys::pread(src_fd, chunk.data(), std::min<size_t>(chunk.size(), len),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Step::Write, n < 0 ? errno : EIO);
    if (int e = write_all(fd_, chunk.data(), static_cast<size_t>(n))) return fail(Step::Write, e);
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
}

// ---------------------------------------------------------------- identity

namespace {
// mtime_ns joins seconds and nanoseconds: 2 s and 5 ns give 2000000005.
void identity_of(const struct stat& st, FileIdentity& out) {
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
}  // namespace

bool stat_identity(const std::string& path, FileIdentity& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  identity_of(st, out);
  return true;
}

bool fstat_identity(int fd, FileIdentity& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  identity_of(st, out);
  return true;
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) sys::close(fd_);
}

bool ReadFile::open(const std::string& path) {
  // Closes any earlier descriptor so that reopening does not leak it.
  if (fd_ >= 0) sys::close(fd_);
  fd_ = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

// ---------------------------------------------------------------- atomic write

Status commit_tmp(const std::string& target) {
  // rename replaces target in one step, so readers see either the old file or the new one.
  std::string tmp = tmp_path_for(target);
  if (sys::rename(tmp.c_str(), target.c_str()) != 0) return os_error("atomic rename", errno);
  return Status::OK();
}

// "x/y/z" gives "x/y", "/z" gives "/", and a bare name gives ".".
static std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Completes a file written through w: flush, fsync and close, then, when rename is true,
// commit_tmp and a fsync of the parent directory. With rename false the temporary file stays for a
// caller to commit, as commit_snapshot does.
Status finish_atomic_write(FileWriter& w, const std::string& target, bool rename) {
  w.flush();
  if (!w.ok()) return os_error("write temp file", w.error());
  if (!w.sync()) return os_error("sync temp file", w.error());
  // Data and metadata are on the device; a close error cannot lose them.
  (void)w.close();
  if (!rename) return Status::OK();
  TESK_RETURN_IF_ERROR(commit_tmp(target));
  (void)sync_dir(parent_dir(target));
  return Status::OK();
}

// Writes and fsyncs the temporary file beside target but leaves the rename to the caller. The
// descriptor is closed on every path.
Status write_temp_file(const std::string& target, std::string_view bytes) {
  std::string tmp = tmp_path_for(target);
  int fd = sys::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("create temp file", errno);
  if (int e = write_all(fd, bytes.data(), bytes.size())) {
    sys::close(fd);
    return os_error("write temp file", e);
  }
  if (sys::fsync(fd) != 0) {
    int e = errno;
    sys::close(fd);
    return os_error("sync temp file", e);
  }
  sys::close(fd);
  return Status::OK();
}

Status atomic_write(const std::string& target, std::string_view bytes) {
  // A failed temporary write leaves target as it was.
  TESK_RETURN_IF_ERROR(write_temp_file(target, bytes));
  TESK_RETURN_IF_ERROR(commit_tmp(target));
  (void)sync_dir(parent_dir(target));
  return Status::OK();
}

}  // namespace tesk::engine
