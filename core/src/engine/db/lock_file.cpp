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
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::internal("create_dir_all failed: " + os_error_text(ec.value()));

  std::string lock_path = join_path(path, kLockFile);
  int fd = sys::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    return Error::internal("open lock file " + debug_quote(lock_path) +
                           " failed: " + os_error_text(err));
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
  auto handle = std::make_shared<LockFile>(fd);
  g_lock_files[path] = LockEntry{handle, exclusive};
  return ProcessLock{std::move(handle), true};
}

void forget_process_lock(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_lock_files_mu);
  g_lock_files.erase(path);
}

}  // namespace tesk::engine
