// Visited marks for graph walks: one stamp per node and an epoch per walk,
// so starting a walk clears nothing. Keep one per thread (thread_local) and
// reuse it: concurrent walks then never share one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesk::engine {

struct VisitedMarks {
  std::vector<uint32_t> stamp;
  uint32_t epoch = 0;

  // Begins a walk over nodes [0, n).
  void start(size_t n) {
    if (stamp.size() < n) stamp.resize(n, 0);
    if (++epoch == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 1;
    }
  }
  // Marks node i; false when it was already marked in this walk.
  bool test_and_set(size_t i) {
    if (stamp[i] == epoch) return false;
    stamp[i] = epoch;
    return true;
  }
  bool seen(size_t i) const { return stamp[i] == epoch; }
};

}  // namespace tesk::engine
