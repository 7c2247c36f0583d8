/*
 * Tests ThreadPool::run_with_caller. Every item index must run exactly once, whether the pool's
 * workers are busy or free. An exception thrown by one item must be rethrown only after all items
 * have run.
 */
#include "tesk/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tesk;

TEST(ThreadPool, RunWithCallerDoesEveryItemOnceEvenWhenWorkersAreBusy) {
  ThreadPool pool(2);
  // Both workers stuck in other work: the caller must finish alone.
  std::atomic<bool> release{false};
  // parallel_for on a separate thread keeps both workers busy with items that spin until release
  // is set.
  std::thread blocker([&] {
    pool.parallel_for(2, [&](size_t) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  // The pause gives the blocker time to occupy both workers before run_with_caller is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Sizes 0 and 1 cover the empty and single-item cases. 300 covers a batch the caller must work
  // through alone.
  for (size_t n : {0u, 1u, 5u, 300u}) {
    std::vector<std::atomic<int>> hits(n);
    pool.run_with_caller(n, [&](size_t i) { hits[i]++; });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
  }
  release = true;
  blocker.join();
  // Free workers help; every item still runs once.
  std::vector<std::atomic<int>> hits(1000);
  pool.run_with_caller(hits.size(), [&](size_t i) { hits[i]++; });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(ThreadPool, RunWithCallerRethrowsAfterEveryItemIsDone) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.run_with_caller(200,
                                    [&](size_t i) {
                                      ran++;
                                      if (i == 7) throw std::runtime_error("item 7");
                                    }),
               std::runtime_error);
  // All 200 items still ran, so the throw at item 7 stopped neither the caller nor the workers
  // from finishing the rest.
  EXPECT_EQ(ran.load(), 200);
}
