// The Python face of a collection handle: the engine handle, until close().
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "tesk/engine/db/handle.h"

namespace tesk::py_api {

// Raised by every operation on a closed handle. It is a C++ exception of its
// own so that the _status forms, which turn Python errors into statuses, let
// it through: a closed handle is a mistake in the calling program (like an
// argument of the wrong type), not an outcome to report. It reaches Python
// as a ValueError (the translator is registered with the Collection class).
struct HandleClosed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PyCollection {
 public:
  explicit PyCollection(engine::CollectionHandle h) : path_(h.path()), handle_(std::move(h)) {}

  const std::string& path() const { return path_; }
  bool closed() const { return !handle_.has_value(); }

  // A copy of the open handle for one operation; throws HandleClosed after
  // close(). Called with the interpreter lock held, before any work: the
  // copy shares the state, the counters and the lock with this handle, so an
  // operation that runs on (without the interpreter lock) while another
  // thread closes the handle finishes on its own copy, and the lock goes
  // when the last copy does.
  engine::CollectionHandle pin() const;

  // Drops this handle's share of the state and of the process lock; the
  // lock file is unlocked when no other handle of the process holds it. The
  // shared state stays registered, as after the last reference is dropped.
  // A second call does nothing.
  void close() { handle_.reset(); }

 private:
  std::string path_;
  std::optional<engine::CollectionHandle> handle_;
};

}  // namespace tesk::py_api
