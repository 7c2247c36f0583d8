#include "tesk/thread_pool.h"

#include <atomic>
#include <exception>
#include <latch>
#include <memory>

namespace tesk {

ThreadPool::ThreadPool(size_t threads) {
  if (threads == 0) threads = 1;
  std::latch started(static_cast<std::ptrdiff_t>(threads));
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this, &started] {
      started.count_down();
      run();
    });
  }
  started.wait();
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [this] { return stop_ || !tasks_.empty(); });
      if (stop_ && tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop();
    }
    task();
  }
}

void ThreadPool::parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  size_t chunks = std::min(n, workers_.size());
  std::latch done(static_cast<std::ptrdiff_t>(chunks));
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t c = 0; c < chunks; ++c) {
      tasks_.push([&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        done.count_down();
      });
    }
  }
  cv_.notify_all();
  done.wait();
}

void ThreadPool::run_with_caller(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  struct Shared {
    std::atomic<size_t> next{0};
    size_t n = 0;
    const std::function<void(size_t)>* fn = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    size_t done = 0;              // under mu
    std::exception_ptr failure;  // under mu: the first item that threw
  };
  auto shared = std::make_shared<Shared>();
  shared->n = n;
  shared->fn = &fn;
  // fn (the caller's) is only called for an item taken below n, and the
  // caller does not return before every taken item is done.
  // An item that throws still counts as done, so the caller always waits
  // for every taken item before its frame (which fn refers to) goes away.
  auto work = [](Shared& s) {
    for (size_t i; (i = s.next.fetch_add(1)) < s.n;) {
      std::exception_ptr error;
      try {
        (*s.fn)(i);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lk(s.mu);
      if (error && !s.failure) s.failure = error;
      if (++s.done == s.n) s.cv.notify_all();
    }
  };
  size_t helpers = std::min(n - 1, workers_.size());
  if (helpers > 0) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (size_t h = 0; h < helpers; ++h) tasks_.push([shared, work] { work(*shared); });
    }
    // One wake-up per task: a worker woken for nothing would only take a
    // core from the threads doing the work.
    for (size_t h = 0; h < helpers; ++h) cv_.notify_one();
  }
  work(*shared);
  std::unique_lock<std::mutex> lk(shared->mu);
  shared->cv.wait(lk, [&] { return shared->done == n; });
  if (shared->failure) std::rethrow_exception(shared->failure);
}

namespace {
std::mutex g_pool_mu;
std::unique_ptr<ThreadPool> g_pool;
}  // namespace

bool init_global_pool(size_t threads) {
  std::lock_guard<std::mutex> lk(g_pool_mu);
  if (g_pool) return false;
  g_pool = std::make_unique<ThreadPool>(threads);
  return true;
}

ThreadPool& global_pool() {
  std::lock_guard<std::mutex> lk(g_pool_mu);
  if (!g_pool) g_pool = std::make_unique<ThreadPool>(std::max(1u, std::thread::hardware_concurrency()));
  return *g_pool;
}

size_t global_pool_size() {
  std::lock_guard<std::mutex> lk(g_pool_mu);
  return g_pool ? g_pool->size() : 0;
}

}  // namespace tesk
