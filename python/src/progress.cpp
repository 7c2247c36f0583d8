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

bool log_progress(const py::object& logger, const ProgressRecord& r) {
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
    // A failing handler or filter must not fail the operation it reports on;
    // a Ctrl-C that the logging code happened to receive is told to the
    // caller, which raises it once the operation has ended.
    return e.matches(PyExc_KeyboardInterrupt);
  }
  return false;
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

std::optional<ProgressRecord> ProgressChannel::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return pending_.has_value() || finished_; });
  // A record that arrived with the end of the work is superseded by the
  // final one.
  if (finished_) return std::nullopt;
  std::optional<ProgressRecord> out = std::move(pending_);
  pending_.reset();
  return out;
}

}  // namespace tesk::py_api
