#include "tesk/engine/db/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "tesk/engine/db/messages.h"
#include "tesk/engine/storage/file_io.h"
#include "tesk/engine/storage/file_system.h"

namespace tesk::engine {

namespace {

struct LockEntry {
  std::weak_ptr<LockFile> handle;
  bool exclusive = false;
};

std::mutex g_lock_files_mu;
std::unordered_map<std::string, LockEntry> g_lock_files;

}  // namespace

LockFile::~LockFile() {
  if (fd_ >= 0) sys::close(fd_);  // closing the last descriptor drops the flock
}

namespace {

// Whether the descriptor still is the file at `lock_path`. A destroy deletes
// "tesk.lock" while holding it; a process that opened the file just before
// and locks it just after would otherwise hold a lock nobody else can see.
bool still_at_path(int fd, const std::string& lock_path) {
  FileIdentity held, now;
  if (!fstat_identity(fd, held) || !stat_identity(lock_path, now)) return false;
  return held.dev == now.dev && held.ino == now.ino;
}

// Opens the lock file: for reading and writing (created when missing), or,
// for a shared lock when that is refused, an existing file for reading.
// Returns the descriptor or -1 with the errno of the first attempt.
int open_lock_file(const std::string& lock_path, bool exclusive, int& err) {
  int fd = sys::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  err = errno;
  // flock needs no write access: a read-only place stays readable.
  if (!exclusive && (err == EACCES || err == EROFS || err == EPERM)) {
    fd = sys::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

// Attempts at taking a lock whose file keeps being deleted under us before
// giving up (each needs a destroy to complete in between).
constexpr int kLockAttempts = 8;

}  // namespace

Result<ProcessLock> acquire_process_lock(const std::string& path, bool exclusive) {
  // Held throughout, so two threads opening one path are serialised.
  std::lock_guard<std::mutex> lk(g_lock_files_mu);
  auto it = g_lock_files.find(path);
  if (it != g_lock_files.end()) {
    if (auto live = it->second.handle.lock()) {
      // A reader in a process that writes shares the writer's exclusive
      // lock; a shared lock cannot be upgraded.
      if (!exclusive || it->second.exclusive) return ProcessLock{live, false};
      return Error::invalid_argument(
          "Collection at " + debug_quote(path) +
          " is already open as read-only in this process. Close all read-only handles "
          "before opening for writing.");
    }
  }
  std::string lock_path = join_path(path, kLockFile);
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Error::internal("create_dir_all failed: " + os_error_text(ec.value()));

    int open_err = 0;
    int fd = open_lock_file(lock_path, exclusive, open_err);
    if (fd < 0) {
      return Error::internal("open lock file " + debug_quote(lock_path) +
                             " failed: " + os_error_text(open_err));
    }
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      int err = errno;
      sys::close(fd);
      if (exclusive) {
        return Error::invalid_argument(
            "Collection at " + debug_quote(path) +
            " is already open by another process (flock error: " + os_error_text(err) +
            "). Close all other processes before reopening.");
      }
      const char* why = err == EWOULDBLOCK
                            ? "lock acquisition failed because the operation would block"
                            : "lock acquisition failed due to I/O error";
      return Error::invalid_argument("Collection at " + debug_quote(path) +
                                     " is locked for writing by another process (flock error: " +
                                     why + "). Wait for the writer to finish before reading.");
    }
    if (!still_at_path(fd, lock_path) && attempt < kLockAttempts) {
      sys::close(fd);
      continue;
    }
    auto handle = std::make_shared<LockFile>(fd);
    g_lock_files[path] = LockEntry{handle, exclusive};
    return ProcessLock{std::move(handle), true};
  }
}

Result<std::shared_ptr<LockFile>> lock_for_destroy(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_lock_files_mu);
  auto in_use = [&]() { return Error::internal(destroy_in_use_message(path)); };
  auto it = g_lock_files.find(path);
  if (it != g_lock_files.end()) {
    if (auto live = it->second.handle.lock()) {
      if (it->second.exclusive) return live;
      // Only read-only handles of this process hold it: other processes may
      // share it too. Converting the lock tells: it succeeds only when no
      // one else holds it. A refused conversion has dropped the shared lock
      // (flock converts by unlocking first), so it is taken back.
      if (::flock(live->fd(), LOCK_EX | LOCK_NB) == 0) {
        it->second.exclusive = true;
        return live;
      }
      int err = errno;
      (void)::flock(live->fd(), LOCK_SH | LOCK_NB);
      if (err == EWOULDBLOCK) return in_use();
      return Error::internal("failed to destroy collection: " + os_error_text(err));
    }
  }
  std::string lock_path = join_path(path, kLockFile);
  for (int attempt = 1;; ++attempt) {
    // The directory exists (the caller checked): only the file is created.
    int fd = sys::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      fd = sys::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
      // Gone meanwhile: another destroy removed the collection.
      if (errno == ENOENT) return std::shared_ptr<LockFile>();
      return Error::internal("failed to destroy collection: " + os_error_text(errno));
    }
    auto handle = std::make_shared<LockFile>(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return in_use();
      return Error::internal("failed to destroy collection: " + os_error_text(errno));
    }
    if (still_at_path(fd, lock_path) || attempt >= kLockAttempts) return handle;
  }
}

void forget_process_lock(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_lock_files_mu);
  g_lock_files.erase(path);
}

}  // namespace tesk::engine
