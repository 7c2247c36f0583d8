/*
 * Reports nested progress through a per-thread chain of scopes. Each ProgressScope makes itself
 * current and restores the outer scope when destroyed, so scopes must end in reverse order on the
 * thread that created them. ProgressStep narrows the current scope's fraction range to a slice and
 * restores it on exit. report_progress maps done/total into that range and throttles calls to the
 * sink.
 */
#include "tesk/progress.h"

#include <algorithm>
#include <utility>

namespace tesk::engine {

namespace {

thread_local ProgressScope* t_scope = nullptr;

}  // namespace

ProgressScope::ProgressScope(ProgressSink* sink, std::string operation, std::string subject,
                             std::chrono::steady_clock::duration interval,
                             const std::atomic<bool>* cancel)
    : sink_(sink),
      operation_(std::move(operation)),
      subject_(std::move(subject)),
      interval_(interval),
      last_(std::chrono::steady_clock::now()),
      cancel_(cancel),
      outer_(t_scope) {
  t_scope = this;
}

ProgressScope::~ProgressScope() {
  t_scope = outer_;
}

ProgressUpdate ProgressScope::final_update() const {
  return ProgressUpdate{operation_, subject_, last_total_, last_total_, 1.0};
}

// count is raised to at least 1, and begin ≤ end ≤ count is enforced. In a scope range of [0, 1],
// step (1, 2, 4) narrows it to [0.25, 0.5].
ProgressStep::ProgressStep(uint64_t begin, uint64_t end, uint64_t count, std::string_view subject)
    : scope_(t_scope) {
  if (scope_ == nullptr) return;
  lo_ = scope_->lo_;
  hi_ = scope_->hi_;
  subject_ = scope_->subject_;
  count = std::max<uint64_t>(count, 1);
  end = std::min(end, count);
  begin = std::min(begin, end);
  double width = hi_ - lo_;
  scope_->lo_ = lo_ + width * static_cast<double>(begin) / static_cast<double>(count);
  scope_->hi_ = lo_ + width * static_cast<double>(end) / static_cast<double>(count);
  if (!subject.empty()) scope_->subject_ = subject;
}

ProgressStep::~ProgressStep() {
  if (scope_ == nullptr) return;
  scope_->lo_ = lo_;
  scope_->hi_ = hi_;
  scope_->subject_ = std::move(subject_);
}

void report_progress(uint64_t done, uint64_t total) {
  ProgressScope* s = t_scope;
  if (s == nullptr) return;
  // last_total_ is stored even when the call is throttled, so final_update reports the latest
  // total.
  s->last_total_ = total;
  auto now = std::chrono::steady_clock::now();
  if (now - s->last_ < s->interval_) return;
  s->last_ = now;
  // With a range of [0.25, 0.5], 50 of 100 gives 0.375. A zero total counts as fully done.
  double within = total == 0 ? 1.0 : static_cast<double>(std::min(done, total)) / total;
  double fraction = s->lo_ + (s->hi_ - s->lo_) * within;
  s->sink_->on_progress(ProgressUpdate{s->operation_, s->subject_, done, total, fraction});
}

bool cancel_requested() {
  ProgressScope* s = t_scope;
  // False when no scope is active or the scope has no cancel flag.
  return s != nullptr && s->cancel_ != nullptr && s->cancel_->load(std::memory_order_relaxed);
}

Error cancelled_error() {
  return Error::unavailable("operation cancelled");
}

}  // namespace tesk::engine
