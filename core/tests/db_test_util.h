// Helpers for the database-layer tests: a second process to act on a
// collection directory, and small shortcuts over the handle.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "storage_test_util.h"
#include "tesk/engine/db/lifecycle.h"

namespace db_test {

// Runs `body` in a forked child and returns the text it produced (or
// "<child failed>"). The child inherits this process's registries, so it
// must spell the directory differently from the parent (registries are keyed
// by the literal path string): spelled_again() does that.
inline std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid < 0) return "<fork failed>";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = body();
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) ::_exit(3);
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

// The same directory under another registry key.
inline std::string spelled_again(const std::string& path) {
  return path + "/";
}

// Text of a Status or Result outcome: "ok" or the error message.
template <typename R>
std::string outcome(const R& r) {
  return r.ok() ? "ok" : r.error().message;
}

inline tesk::CollectionSchema schema() {
  return storage_test::indexed_schema();
}

inline tesk::engine::DurabilitySettings settings(
    tesk::engine::DurabilityMode mode = tesk::engine::DurabilityMode::Always,
    uint64_t interval = 100) {
  tesk::engine::DurabilitySettings s;
  s.mode = mode;
  s.checkpoint_interval = interval;
  return s;
}

inline tesk::CollectionOption read_only_option() {
  tesk::CollectionOption o;
  o.read_only = true;
  return o;
}

}  // namespace db_test
