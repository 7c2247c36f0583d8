#include "progress.h"

#include <cmath>

namespace tesk::py_api {

namespace {

constexpr int kLoggingInfo = 20;  // logging.INFO

}  // namespace

py::object progress_logger() {
  try {
    py::object logger = py::module_::import("logging").attr("getLogger")("tesk_native");
    if (logger.attr("isEnabledFor")(kLoggingInfo).cast<bool>()) return logger;
  } catch (py::error_already_set&) {
    // No usable logging module: nobody is listening.
  }
  return py::none();
}

std::optional<py::error_already_set> log_progress(const py::object& logger,
                                                  const ProgressRecord& r) {
  try {
    int percent = static_cast<int>(std::floor(r.fraction * 100.0));
    std::string message = r.operation + " " + r.subject + ": " + std::to_string(percent) + "% (" +
                          std::to_string(r.done) + "/" + std::to_string(r.total) + ")";
    py::dict extra;
    extra["tesk_operation"] = r.operation;
    extra["tesk_subject"] = r.subject;
    extra["tesk_fraction"] = r.fraction;
    extra["tesk_done"] = r.done;
    extra["tesk_total"] = r.total;
    logger.attr("info")(message, py::arg("extra") = extra);
  } catch (py::error_already_set& e) {
    // The logging module's own handlers report their failures themselves; a
    // handler or filter that raises wants the operation stopped (a Ctrl-C
    // that arrived while it ran, a deadline, or a fault of its own).
    return std::move(e);
  }
  return std::nullopt;
}

bool on_main_thread() {
  try {
    py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
  } catch (py::error_already_set&) {
    return false;
  }
}

void ProgressChannel::on_progress(const engine::ProgressUpdate& u) {
  std::lock_guard<std::mutex> lk(mu_);
  pending_ =
      ProgressRecord{std::string(u.operation), std::string(u.subject), u.done, u.total, u.fraction};
  cv_.notify_one();
}

void ProgressChannel::finish() {
  std::lock_guard<std::mutex> lk(mu_);
  finished_ = true;
  cv_.notify_one();
}

ProgressChannel::Event ProgressChannel::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  auto ready = [&] { return pending_.has_value() || finished_; };
  if (timeout) {
    cv_.wait_for(lk, *timeout, ready);
  } else {
    cv_.wait(lk, ready);
  }
  Event ev;
  // A record that arrived with the end of the work is superseded by the
  // final one.
  if (finished_) {
    ev.finished = true;
    return ev;
  }
  ev.record = std::move(pending_);
  pending_.reset();
  return ev;
}

}  // namespace tesk::py_api
