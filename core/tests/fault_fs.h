// A file system for tests that fails one chosen call.
//
// Calls are numbered from 1 in the order the engine makes them (close and
// munmap are not numbered: their failures cannot lose data). A run with no
// fault records every call; a run with `fail_at` = k makes call k fail:
//   - Eio / Enospc: the call does nothing and returns -1 with that errno;
//   - Short: a write stores only the first half of its bytes, and the next
//     write then fails with ENOSPC (a disk that filled up mid-record);
//   - Crash: the process dies just before call k: call k and every later
//     call fail with EIO and change nothing, so the directory stays exactly
//     as a killed process would have left it (a fresh load then shows what
//     a new process would find).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tesk/engine/storage/file_system.h"

namespace fault_fs {

enum class Fault { Eio, Enospc, Short, Crash };

// The buffers of a writev cut to their first `bytes` bytes.
inline std::vector<iovec> leading_bytes(const iovec* parts, int count, size_t bytes) {
  std::vector<iovec> head;
  for (int i = 0; i < count && bytes > 0; ++i) {
    size_t take = std::min(bytes, parts[i].iov_len);
    head.push_back({parts[i].iov_base, take});
    bytes -= take;
  }
  return head;
}

inline const char* fault_name(Fault f) {
  switch (f) {
    case Fault::Eio: return "EIO";
    case Fault::Enospc: return "ENOSPC";
    case Fault::Short: return "short write";
    case Fault::Crash: return "a crash";
  }
  return "?";
}

enum class Kind {
  Open,
  Read,
  Write,
  Pwrite,
  Copy,
  Fsync,
  Fdatasync,
  Ftruncate,
  Rename,
  Unlink,
  Mkdir,
  Mmap
};

struct Call {
  Kind kind;

  Call(Kind k, bool dir = false, bool w = false, std::string p = {})
      : kind(k), on_dir(dir), writes(w), path(std::move(p)) {}

  bool on_dir = false;  // open of a directory, or fsync of a directory descriptor
  bool writes = false;  // open for writing
  std::string path;     // for open, rename (source), unlink, mkdir

  // A call whose failure may lose or damage data unless it is reported: the
  // writes, syncs, truncations and renames of files, opens for writing and
  // mkdir. The others (directory syncs after a rename, removal of stale
  // files, reads) are allowed to fail silently where the engine documents
  // them as best effort.
  bool must_report() const {
    switch (kind) {
      case Kind::Write:
      case Kind::Pwrite:
      case Kind::Copy:
      case Kind::Fdatasync:
      case Kind::Ftruncate:
      case Kind::Rename:
      case Kind::Mkdir: return true;
      case Kind::Fsync: return !on_dir;
      case Kind::Open: return writes && !on_dir;
      default: return false;
    }
  }

  std::string describe() const {
    static const char* names[] = {"open",  "read",      "write",     "pwrite", "copy_file_range",
                                  "fsync", "fdatasync", "ftruncate", "rename", "unlink",
                                  "mkdir", "mmap"};
    std::string s = names[static_cast<int>(kind)];
    if (on_dir) s += " (directory)";
    if (!path.empty()) s += " " + path.substr(path.rfind('/') + 1);
    return s;
  }
};

// Whether a fault of this type fits the call (a short write needs a write;
// reads and unlinks never report a full disk).
inline bool fits(Fault f, const Call& c) {
  switch (f) {
    case Fault::Eio:
    case Fault::Crash: return true;
    case Fault::Short:
      return c.kind == Kind::Write || c.kind == Kind::Pwrite || c.kind == Kind::Copy;
    case Fault::Enospc:
      return c.kind != Kind::Read && c.kind != Kind::Unlink && c.kind != Kind::Mmap &&
             (c.kind != Kind::Open || c.writes);
  }
  return false;
}

class FaultyFileSystem : public tesk::engine::FileSystem {
 public:
  FaultyFileSystem(size_t fail_at, Fault fault) : fail_at_(fail_at), fault_(fault) {}

  const std::vector<Call>& calls() const { return calls_; }
  // The call that was made to fail, if the run reached it.
  const Call* failed() const {
    return fail_at_ && calls_.size() >= fail_at_ ? &calls_[fail_at_ - 1] : nullptr;
  }

  int open(const char* path, int flags, mode_t mode) override {
    bool dir = (flags & O_DIRECTORY) != 0;
    bool writes = (flags & (O_WRONLY | O_RDWR)) != 0;
    if (hit({Kind::Open, dir, writes, path})) return -1;
    int fd = FileSystem::open(path, flags, mode);
    std::lock_guard<std::mutex> lk(mu_);
    if (fd >= 0 && dir) dir_fds_.insert(fd);
    return fd;
  }
  int close(int fd) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      dir_fds_.erase(fd);
    }
    return FileSystem::close(fd);
  }
  ssize_t read(int fd, void* buf, size_t n) override {
    if (hit({Kind::Read})) return -1;
    return FileSystem::read(fd, buf, n);
  }
  // Every write of the engine; a short one stores the first half of all its
  // buffers' bytes.
  ssize_t writev(int fd, const iovec* parts, int count) override {
    if (disk_full_once()) return -1;
    if (hit({Kind::Write})) {
      size_t n = 0;
      for (int i = 0; i < count; ++i) n += parts[i].iov_len;
      return short_write(n, [&](size_t m) {
        std::vector<iovec> head = leading_bytes(parts, count, m);
        return FileSystem::writev(fd, head.data(), static_cast<int>(head.size()));
      });
    }
    return FileSystem::writev(fd, parts, count);
  }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) override {
    if (disk_full_once()) return -1;
    if (hit({Kind::Pwrite})) {
      return short_write(n, [&](size_t m) { return FileSystem::pwrite(fd, buf, m, off); });
    }
    return FileSystem::pwrite(fd, buf, n, off);
  }
  ssize_t copy_file_range(int in, off_t* in_offset, int out, size_t n) override {
    if (disk_full_once()) return -1;
    if (hit({Kind::Copy})) {
      return short_write(
          n, [&](size_t m) { return FileSystem::copy_file_range(in, in_offset, out, m); });
    }
    return FileSystem::copy_file_range(in, in_offset, out, n);
  }
  int fsync(int fd) override {
    bool dir;
    {
      std::lock_guard<std::mutex> lk(mu_);
      dir = dir_fds_.count(fd) != 0;
    }
    if (hit({Kind::Fsync, dir})) return -1;
    return FileSystem::fsync(fd);
  }
  int fdatasync(int fd) override {
    return hit({Kind::Fdatasync}) ? -1 : FileSystem::fdatasync(fd);
  }
  int ftruncate(int fd, off_t len) override {
    return hit({Kind::Ftruncate}) ? -1 : FileSystem::ftruncate(fd, len);
  }
  int rename(const char* from, const char* to) override {
    return hit({Kind::Rename, false, false, from}) ? -1 : FileSystem::rename(from, to);
  }
  int unlink(const char* path) override {
    return hit({Kind::Unlink, false, false, path}) ? -1 : FileSystem::unlink(path);
  }
  int mkdir(const char* path, mode_t mode) override {
    return hit({Kind::Mkdir, false, false, path}) ? -1 : FileSystem::mkdir(path, mode);
  }
  void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) override {
    return hit({Kind::Mmap}) ? MAP_FAILED : FileSystem::mmap(addr, len, prot, flags, fd, off);
  }

 private:
  // Records the call; true when it is the one to fail (errno is then set,
  // except for a short write, which short_write() finishes).
  bool hit(Call c) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(c));
    if (fault_ == Fault::Crash && fail_at_ && calls_.size() >= fail_at_) {
      errno = EIO;
      return true;
    }
    if (calls_.size() != fail_at_) return false;
    if (fault_ == Fault::Short) {
      Kind k = calls_.back().kind;
      if (k == Kind::Write || k == Kind::Pwrite || k == Kind::Copy) {
        short_pending_ = true;
        return true;
      }
    }
    errno = fault_ == Fault::Enospc ? ENOSPC : EIO;
    return true;
  }

  template <typename W>
  ssize_t short_write(size_t n, W&& w) {
    if (!short_pending_) return -1;
    short_pending_ = false;
    full_after_short_ = true;
    if (n < 2) {
      errno = ENOSPC;
      return -1;
    }
    return w(n / 2);
  }

  bool disk_full_once() {
    if (!full_after_short_) return false;
    full_after_short_ = false;
    errno = ENOSPC;
    return true;
  }

  std::mutex mu_;
  size_t fail_at_;
  Fault fault_;
  std::vector<Call> calls_;
  std::set<int> dir_fds_;
  bool short_pending_ = false;
  bool full_after_short_ = false;
};

// Installs a file system for the life of the object.
class Installed {
 public:
  explicit Installed(tesk::engine::FileSystem* fs) { tesk::engine::set_file_system(fs); }
  ~Installed() { tesk::engine::set_file_system(nullptr); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

}  // namespace fault_fs
