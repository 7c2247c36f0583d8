// Cross-process lock files and the process-wide registries that let every
// handle on one path share one lock and one in-memory collection.
#pragma once

#include <memory>
#include <string>

namespace tesk::py_api {

// An open descriptor of "tesk.lock" holding an advisory whole-file lock; the
// lock goes when the last owner drops its share.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  int fd_;
};

// Takes (or shares) the process lock of `path`; raises the Python exception
// of a conflict. Creates the directory and an empty "tesk.lock" as needed.
std::shared_ptr<LockFile> acquire_process_lock(const std::string& path, bool exclusive);

// Forgets the lock-file registry entry of `path` (destroy).
void forget_process_lock(const std::string& path);

// Rust-style debug quoting of a string: "a\"b" with backslash escapes.
std::string debug_quote(const std::string& s);

}  // namespace tesk::py_api
