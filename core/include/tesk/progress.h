// Progress of long operations (index builds, optimize, loading a collection)
// for whoever wants to show it. Work code calls report_progress(done, total)
// at chunk boundaries; a listener installs a ProgressScope on the thread that
// runs the operation. Without a scope a report is one thread-local load, so
// the calls stay in the hot loops for good.
//
// The same scope carries a request to stop: a listener that gave its scope a
// cancel flag may set it from any thread. Long operations check
// cancel_requested() between steps and return cancelled_error(); they are
// all-or-nothing, so their callers put back what the stopped call changed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tesk/error.h"

namespace tesk::engine {

struct ProgressUpdate {
  std::string_view operation;  // "create_index", "optimize", "open", ...
  std::string_view subject;    // the column, or the collection path
  uint64_t done = 0;           // units finished of the current part
  uint64_t total = 0;          // units of the current part
  double fraction = 0;         // of the whole operation, 0..1
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Called on the thread doing the work, possibly under the collection's
  // writer lock: it must not block on anything that lock's holder could be
  // waiting for.
  virtual void on_progress(const ProgressUpdate& update) = 0;
};

// Sends the reports of one operation on the calling thread to `sink`, at
// most once per `interval` (the first after one interval). A scope opened
// while another is active on the thread replaces it until it ends.
class ProgressScope {
 public:
  ProgressScope(ProgressSink* sink, std::string operation, std::string subject,
                std::chrono::steady_clock::duration interval = std::chrono::seconds(1),
                const std::atomic<bool>* cancel = nullptr);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

  // The record of the finished operation: fraction 1, and the units of the
  // last part reported as all done (0/0 when nothing was reported).
  ProgressUpdate final_update() const;

 private:
  friend class ProgressStep;
  friend void report_progress(uint64_t, uint64_t);
  friend bool cancel_requested();

  ProgressSink* sink_;
  std::string operation_;
  std::string subject_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point last_;
  // The share of the operation the current reports cover.
  double lo_ = 0;
  double hi_ = 1;
  uint64_t last_total_ = 0;
  const std::atomic<bool>* cancel_;
  ProgressScope* outer_;
};

// While it lives, reports cover parts [begin, end) of `count` equal parts of
// the enclosing share (the whole operation, or an enclosing step), and are
// about `subject` when one is given. Steps nest; each restores what it
// changed when it ends.
class ProgressStep {
 public:
  ProgressStep(uint64_t begin, uint64_t end, uint64_t count, std::string_view subject = {});
  ~ProgressStep();
  ProgressStep(const ProgressStep&) = delete;
  ProgressStep& operator=(const ProgressStep&) = delete;

 private:
  ProgressScope* scope_;
  double lo_ = 0;
  double hi_ = 1;
  std::string subject_;
};

// `done` of `total` units of the current part are finished.
void report_progress(uint64_t done, uint64_t total);

// Whether the listener of the operation on this thread asked it to stop
// (false without a scope or a cancel flag). Once true it stays true for the
// rest of the operation, so a loop may just stop early and leave the error to
// the step above it. One thread-local load, and an atomic one under a scope.
bool cancel_requested();

// The error a stopped operation returns.
Error cancelled_error();

}  // namespace tesk::engine
