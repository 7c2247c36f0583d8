// Query telemetry of a collection.
#include "tesk/engine/stats/stats.h"


namespace tesk::engine {

// Appends under the window's mutex, then drops the oldest values until at most capacity remain. A
// capacity of 0 leaves the window empty.
void push_recent(RecentWindow& window, uint64_t value, size_t capacity) {
  std::lock_guard<std::mutex> lock(window.mu);
  window.values.push_back(value);
  while (window.values.size() > capacity) window.values.pop_front();
}

WindowStats window_stats(const RecentWindow& window) {
  std::lock_guard<std::mutex> lock(window.mu);
  // An empty window returns a value-initialized result, which also avoids dividing by zero.
  if (window.values.empty()) return {};
  uint64_t sum = 0;  // unsigned: wraps at 64 bits by definition
  uint64_t max = 0;
  for (uint64_t v : window.values) {
    sum += v;
    if (v > max) max = v;
  }
  uint64_t n = window.values.size();
  // The mean is truncated integer division. Example: values 3, 4 and 6 give count 3, mean 4 and
  // max 6.
  return {n, sum / n, max};
}

void QueryTelemetry::raise_candidates_max(uint64_t candidates) {
  uint64_t seen = ann_candidates_scanned_max.load();
  // On failure, compare_exchange_weak reloads seen, so the loop ends once the stored maximum is at
  // least candidates or this value has been stored.
  while (candidates > seen && !ann_candidates_scanned_max.compare_exchange_weak(seen, candidates)) {
  }
}

void QueryTelemetry::record_candidates(QueryPath path, uint64_t candidates) {
  ++path_query_count[size_t(path)];
  ann_candidates_scanned_total += candidates;
  raise_candidates_max(candidates);
  push_recent(recent_window, candidates);
  push_recent(path_window[size_t(path)], candidates);
}

}  // namespace tesk::engine
