#include "comm/compression/pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "comm/compression/settings.hpp"

namespace zelkor::comm::compression {
namespace {

// The pool whose arena the current thread is working in, if any.
thread_local const CompressionPool* t_current_pool = nullptr;

[[noreturn]] void pool_creation_failed() {
  std::fputs("Failed to create compression thread pool\n", stderr);
  std::abort();
}

}  // namespace

// Names the pool's threads and marks them while they work in the arena.
class PoolObserver final : public tbb::task_scheduler_observer {
 public:
  PoolObserver(tbb::task_arena& arena, const CompressionPool* owner)
      : tbb::task_scheduler_observer(arena), owner_(owner) {
    observe(true);
  }
  ~PoolObserver() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    t_current_pool = owner_;
    if (!is_worker) return;
    int index = tbb::this_task_arena::current_thread_index();
    if (index < 0) return;
    std::string name = "compress-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
  }
  void on_scheduler_exit(bool) override { t_current_pool = nullptr; }

 private:
  const CompressionPool* owner_;
};

struct CompressionPool::Impl {
  unsigned threads;
  // oneTBB's shared workers number one less than the processors by default;
  // a larger pool raises that limit for as long as it lives.
  std::unique_ptr<tbb::global_control> worker_limit;
  // No slot is kept for outside threads: callers wait while the pool's own
  // threads do the work.
  tbb::task_arena arena;
  PoolObserver observer;

  Impl(const CompressionPool* owner, unsigned n)
      : threads(n == 0 ? static_cast<unsigned>(tbb::info::default_concurrency()) : n),
        worker_limit(threads + 1 > static_cast<unsigned>(tbb::info::default_concurrency())
                         ? std::make_unique<tbb::global_control>(
                               tbb::global_control::max_allowed_parallelism, threads + 1)
                         : nullptr),
        arena(static_cast<int>(threads), 0),
        observer((arena.initialize(), arena), owner) {}
};

CompressionPool::CompressionPool(unsigned threads) {
  try {
    impl_ = std::make_unique<Impl>(this, threads);
  } catch (...) {
    pool_creation_failed();
  }
}

CompressionPool::~CompressionPool() = default;

unsigned CompressionPool::concurrency() const noexcept { return impl_->threads; }

void CompressionPool::run(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  auto body = [&job](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) job(i);
  };
  if (t_current_pool == this) {
    // Already on one of our threads: waiting here steals work, so nested
    // calls cannot starve the pool.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), body);
    return;
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failure;
  try {
    impl_->arena.enqueue([&] {
      try {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), body);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_one();
    });
  } catch (...) {
    pool_creation_failed();
  }
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

CompressionPool& compression_pool() {
  // Never destroyed: chunk work may still run while the process exits.
  static CompressionPool* pool = new CompressionPool(get_compress_threads());
  return *pool;
}

}  // namespace zelkor::comm::compression
