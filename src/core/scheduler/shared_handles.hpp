#pragma once
// The figures a scheduler state publishes to other threads: counts read
// without a lock, the worker count with a condition to wait on, and when
// the state last had work.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace zelkor::core::scheduler {

struct SharedHandles {
  std::atomic<std::uint64_t> task_count{0};
  std::atomic<std::uint64_t> compute_requests_issued{0};
  std::atomic<std::uint64_t> worker_count{0};
  // worker_count_signal: the same count under a lock, with a condition
  std::mutex worker_count_mutex;
  std::condition_variable worker_count_cv;
  std::uint64_t worker_count_signal = 0;
  // last_activity: monotonic ns when transitions last started with work
  std::mutex last_activity_mutex;
  std::optional<std::uint64_t> last_activity_ns;

  void publish_worker_count(std::uint64_t n);
};

}  // namespace zelkor::core::scheduler
