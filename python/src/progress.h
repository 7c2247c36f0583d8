// Progress of long operations (index builds, optimize, loading a collection)
// through the standard logging module: logger "tesk_native", level INFO, at
// most one record a second per operation and a final one at 100 %, with the
// attributes tesk_operation, tesk_subject, tesk_fraction, tesk_done and
// tesk_total on each record. Nothing is logged unless an application enables
// INFO for that logger, and then the cost is one check per operation.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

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

// Logs one record; errors of the logging machinery are dropped (progress
// never fails an operation). Returns whether a handler raised
// KeyboardInterrupt. Needs the interpreter lock.
bool log_progress(const py::object& logger, const ProgressRecord& r);

// Hands the reports of the working thread to the waiting one. The worker
// never waits here: a report only replaces the pending one.
class ProgressChannel : public engine::ProgressSink {
 public:
  void on_progress(const engine::ProgressUpdate& u) override;
  void finish();
  // The next pending record, or nullopt once the work has finished.
  std::optional<ProgressRecord> wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ProgressRecord> pending_;
  bool finished_ = false;
};

// Runs `work` (engine code that touches no Python object, returning a Status
// or Result) and returns its value. Called with the interpreter lock held.
//
// Without a listener the work runs on this thread, without the interpreter
// lock when `release_gil` is set. With one, the work runs on a helper thread
// while this thread waits without the interpreter lock and logs each record
// that falls due with it: the logging handlers then run on the caller's
// thread and never under the collection's lock, so a Python thread that
// holds the interpreter lock while it waits for that lock cannot deadlock
// against a progress record.
template <typename F>
auto run_with_progress(const char* operation, const std::string& subject, bool release_gil,
                       F&& work) -> decltype(work()) {
  using R = decltype(work());
  py::object logger = progress_logger();
  if (logger.is_none()) {
    if (!release_gil) return work();
    py::gil_scoped_release nogil;
    return work();
  }
  ProgressChannel channel;
  std::optional<R> result;
  std::optional<ProgressRecord> final_record;
  std::exception_ptr failure;
  bool interrupted = false;
  {
    py::gil_scoped_release nogil;
    std::thread worker;
    try {
      worker = std::thread([&] {
        try {
          engine::ProgressScope scope(&channel, operation, subject);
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
    while (auto record = channel.wait()) {
      py::gil_scoped_acquire gil;
      interrupted |= log_progress(logger, *record);
    }
    worker.join();
  }
  if (failure) {
    // The failure is raised; the Ctrl-C goes to the interpreter, which
    // raises it next.
    if (interrupted) PyErr_SetInterrupt();
    std::rethrow_exception(failure);
  }
  if (result->ok() && final_record) interrupted |= log_progress(logger, *final_record);
  // A Ctrl-C is raised here, not handed to the interpreter's signal
  // machinery: that could run it inside some finalizer, which swallows it.
  if (interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  return std::move(*result);
}

}  // namespace tesk::py_api
