/*
 * Keeps one advisory file lock per collection directory for the whole process. A registry maps
 * each path to a weak reference to its LockFile and a flag telling whether it was taken
 * exclusively, so handles on one path share one descriptor. acquire_process_lock consults the
 * registry under a mutex. Only when no live lock exists does it create the directory, open
 * tesk.lock and take a non-blocking flock. The lock is released when the last owner destroys its
 * LockFile, and forget_process_lock drops a path's registry entry.
 */
#include "collection/lifecycle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "args.h"

namespace tesk::py_api {

namespace {

// The reference is weak, so the registry never keeps a lock alive. An expired entry is simply
// replaced by the next acquire.
struct LockEntry {
  std::weak_ptr<LockFile> handle;
  bool exclusive = false;
};

std::mutex g_lock_files_mu;
std::unordered_map<std::string, LockEntry> g_lock_files;

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the flock
}

std::string debug_quote(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::shared_ptr<LockFile> acquire_process_lock(const std::string& path, bool exclusive) {
  std::lock_guard<std::mutex> lk(g_lock_files_mu);
  auto it = g_lock_files.find(path);
  if (it != g_lock_files.end()) {
    if (auto live = it->second.handle.lock()) {
      // A shared request reuses any live lock, and an exclusive request reuses an exclusive one.
      // Only an exclusive request over a live shared lock is refused, because that descriptor
      // holds only a shared flock.
      if (!exclusive || it->second.exclusive) return live;
      raise_py(PyExc_ValueError,
               "Collection at " + debug_quote(path) +
                   " is already open as read-only in this process. Close all read-only handles "
                   "before opening for writing.");
    }
  }
  std::error_code ec;
  // An existing directory is not an error here; only a failure to create a missing path raises.
  std::filesystem::create_directories(path, ec);
  if (ec) raise_py(PyExc_RuntimeError, "create_dir_all failed: " + os_error_text(ec.value()));

  std::string lock_path = (std::filesystem::path(path) / "tesk.lock").string();
  // The process umask filters the mode 0666. The descriptor is used only for flock and is closed
  // by LockFile.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    raise_py(PyExc_RuntimeError,
             "open lock file " + debug_quote(lock_path) + " failed: " + os_error_text(err));
  }
  // LOCK_NB makes a conflict fail at once instead of waiting for the other process to let go.
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (exclusive) {
      raise_py(PyExc_ValueError, "Collection at " + debug_quote(path) +
                                     " is already open by another process (flock error: " +
                                     os_error_text(err) +
                                     "). Close all other processes before reopening.");
    }
    // For a shared request, EWOULDBLOCK means another process holds the exclusive lock. Any other
    // errno is reported as an I/O error.
    const char* why = err == EWOULDBLOCK ? "lock acquisition failed because the operation would block"
                                         : "lock acquisition failed due to I/O error";
    raise_py(PyExc_ValueError, "Collection at " + debug_quote(path) +
                                   " is locked for writing by another process (flock error: " +
                                   why + "). Wait for the writer to finish before reading.");
  }
  auto handle = std::make_shared<LockFile>(fd);
  // Assigning replaces any expired entry for this path, so later acquires in this process find
  // this lock.
  g_lock_files[path] = LockEntry{handle, exclusive};
  return handle;
}

void forget_process_lock(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_lock_files_mu);
  g_lock_files.erase(path);
}

}  // namespace tesk::py_api
