// The process-wide data-parallel worker pool, created once and never resized.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tesk {

class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return workers_.size(); }
  // Runs fn(i) for i in [0, n) on the workers and waits for all of them.
  void parallel_for(size_t n, const std::function<void(size_t)>& fn);
  // Runs fn(i) for i in [0, n) on the calling thread, helped by the workers
  // that are free; returns once every item is done. Unlike parallel_for the
  // caller never waits behind other work queued on the pool: whatever no
  // worker has taken, it does itself (a worker that starts late finds
  // nothing left and touches nothing of the caller's). When an item throws,
  // the others still run and the first exception is rethrown here.
  void run_with_caller(size_t n, const std::function<void(size_t)>& fn);

 private:
  void run();

  std::vector<std::thread> workers_;
  std::queue<std::function<void()>> tasks_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// Builds the global pool with `threads` workers unless it already exists;
// returns whether it was built by this call (and waits for its threads).
bool init_global_pool(size_t threads);
// The global pool, created with the hardware's thread count on first use.
ThreadPool& global_pool();
// Worker count of the pool, 0 while it does not exist.
size_t global_pool_size();

}  // namespace tesk
