// Progress of long operations (index builds, optimize, loading a collection)
// through the standard logging module: logger "tesk_native", level INFO, at
// most one record a second per operation and a final one at 100 %, with the
// attributes tesk_operation, tesk_subject, tesk_fraction, tesk_done and
// tesk_total on each record. Nothing is logged unless an application enables
// INFO for that logger, and then the cost is one check per operation.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "args.h"
#include "tesk/progress.h"

namespace tesk::py_api {

namespace py = pybind11;

// The "tesk_native" logger when it is enabled for INFO, else None. Needs the
// interpreter lock.
py::object progress_logger();

struct ProgressRecord {
  std::string operation;
  std::string subject;
  uint64_t done = 0;
  uint64_t total = 0;
  double fraction = 0;
};

// Logs one record. Returns the exception a handler or filter raised, which
// the caller raises in its turn. Needs the interpreter lock.
std::optional<py::error_already_set> log_progress(const py::object& logger,
                                                  const ProgressRecord& r);

// Whether this is the interpreter's main thread, the only one its signal
// handlers (Ctrl-C's KeyboardInterrupt among them) run on.
bool on_main_thread();

// Hands the reports of the working thread to the waiting one, and the
// waiting one's request to stop to the worker. The worker never waits here:
// a report only replaces the pending one.
class ProgressChannel : public engine::ProgressSink {
 public:
  struct Event {
    bool finished = false;
    std::optional<ProgressRecord> record;
  };

  void on_progress(const engine::ProgressUpdate& u) override;
  void finish();
  // The next pending record; an event without one when `timeout` passed
  // first (when given); `finished` once the work has ended.
  Event wait(std::optional<std::chrono::milliseconds> timeout);

  const std::atomic<bool>* cancel_flag() const { return &cancel_; }
  void cancel() { cancel_.store(true, std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ProgressRecord> pending_;
  bool finished_ = false;
  std::atomic<bool> cancel_{false};
};

// How often the waiting thread runs the interpreter's signal handlers while
// interruptible work goes on.
constexpr std::chrono::milliseconds kSignalPoll{50};

// Runs `work` (engine code that touches no Python object, returning a Status
// or Result) and returns its value. Called with the interpreter lock held.
//
// Without a listener, and unless an interruptible operation is called on the
// main thread, the work runs on this thread, without the interpreter lock
// when `release_gil` is set. Otherwise the work runs on a helper thread while
// this thread waits without the interpreter lock and, with it, logs each
// record that falls due and (interruptible work on the main thread) runs the
// interpreter's signal handlers every kSignalPoll. The logging handlers and
// signal handlers then run on the caller's thread and never under the
// collection's lock, so a Python thread that holds the interpreter lock while
// it waits for that lock cannot deadlock against them.
//
// An exception raised by a progress handler or a signal handler (Ctrl-C's
// KeyboardInterrupt) is raised by this call. Interruptible work is asked to
// stop at once (engine::cancel_requested): it returns at its next step and
// leaves everything as it was; the exception is raised once it has. Work
// that had already finished keeps its effect, and the exception says so in a
// note.
template <typename F>
auto run_with_progress(const char* operation, const std::string& subject, bool release_gil,
                       F&& work, bool interruptible = false) -> decltype(work()) {
  using R = decltype(work());
  py::object logger = progress_logger();
  const bool watch_signals = interruptible && on_main_thread();
  if (logger.is_none() && !watch_signals) {
    if (!release_gil) return work();
    py::gil_scoped_release nogil;
    return work();
  }
  ProgressChannel channel;
  std::optional<R> result;
  std::optional<ProgressRecord> final_record;
  std::exception_ptr failure;
  // What a handler raised; once set, the work is being stopped.
  std::optional<py::error_already_set> raised;
  {
    py::gil_scoped_release nogil;
    std::thread worker;
    try {
      worker = std::thread([&] {
        try {
          engine::ProgressScope scope(&channel, operation, subject, std::chrono::seconds(1),
                                      interruptible ? channel.cancel_flag() : nullptr);
          result.emplace(work());
          engine::ProgressUpdate u = scope.final_update();
          final_record = ProgressRecord{std::string(u.operation), std::string(u.subject), u.done,
                                        u.total, u.fraction};
        } catch (...) {
          failure = std::current_exception();
        }
        channel.finish();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the work runs here, unreported.
      return work();
    }
    std::optional<std::chrono::milliseconds> poll;
    if (watch_signals) poll = kSignalPoll;
    for (;;) {
      ProgressChannel::Event ev = channel.wait(poll);
      if (ev.finished) break;
      // Once stopping, nothing more is reported: the work is only awaited.
      if (raised) continue;
      bool log = ev.record && !logger.is_none();
      if (!log && !watch_signals) continue;
      py::gil_scoped_acquire gil;
      if (log) raised = log_progress(logger, *ev.record);
      if (!raised && watch_signals && PyErr_CheckSignals() != 0) raised.emplace();
      if (raised && interruptible) channel.cancel();
    }
    worker.join();
  }
  if (!raised && !failure && result->ok() && final_record && !logger.is_none()) {
    raised = log_progress(logger, *final_record);
  }
  if (raised) {
    if (!failure && result->ok()) {
      add_error_note(*raised, std::string(operation) + " had already completed");
    }
    throw *raised;
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tesk::py_api
