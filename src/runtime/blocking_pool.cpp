/*
 * Runs queued jobs on a process-wide set of threads that grows with demand and shrinks when idle.
 * spawn_blocking wraps a job with the caller's log hook, if there is one, and posts it; a waiting
 * thread takes it or a new one starts, up to 256. A thread without work for 10 seconds leaves and
 * moves its own handle to finished_, where the next reap joins it. One mutex guards the queue,
 * handles and counters.
 */
#include "runtime/blocking_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/observe/log.hpp"
#include "core/observe/log_hooks.hpp"
#include "runtime/thread_affinity.hpp"

namespace zelkor::runtime {

namespace {

class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 256;
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  ~BlockingPool() {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      // Taken out so the joins run without the lock, which the threads need to drain the queue
      // before they stop.
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    reap();
  }

  void post(std::move_only_function<void()> job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    // idle_ still counts threads that were notified but have not woken, so it is compared with the
    // queue length. With one idle thread, a first job gives 1 >= 1 and notifies; a second before
    // it wakes gives 1 < 2 and starts a thread.
    if (idle_ >= jobs_.size() || live_ >= kMaxThreads) {
      cv_.notify_one();
      return;
    }
    ++live_;
    // Started under the lock, so the handle is in threads_ before the thread can look for itself
    // there.
    threads_.emplace_back([this] { worker(); });
    lock.unlock();
    reap();
  }

  std::size_t threads() {
    std::lock_guard lock(mu_);
    return live_;
  }

 private:
  void worker() {
    // A pool thread started by a pinned event loop is not pinned with it.
    keep_process_affinity();
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdleExit, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woke) break;
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys the captures while unlocked; a destructor that posted a job would otherwise
      // deadlock on mu_.
      job = nullptr;
      lock.lock();
    }
    --live_;
    // A leaving thread hands itself to the next reap for joining.
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == std::this_thread::get_id()) {
        finished_.push_back(std::move(*it));
        threads_.erase(it);
        break;
      }
    }
  }

  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(finished_);
    }
    for (auto& t : done) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

BlockingPool& pool() {
  static BlockingPool instance;
  return instance;
}

}  // namespace

void spawn_blocking(std::move_only_function<void()> job) {
  // The job logs into the capture of the role that queued it.
  if (auto hook = core::current_thread_log_hook()) {
    pool().post([hook = std::move(hook), job = std::move(job)]() mutable {
      core::ScopedThreadLogHook scope(std::move(hook));
      job();
    });
    return;
  }
  pool().post(std::move(job));
}

std::size_t blocking_pool_threads() { return pool().threads(); }

namespace detail {
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace detail

}  // namespace zelkor::runtime
