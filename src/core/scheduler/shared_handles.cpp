/*
 * Publishes the worker count atomically for lock-free readers, then under the mutex so waiters
 * miss no wakeup.
 */
#include "core/scheduler/shared_handles.hpp"

namespace zelkor::core::scheduler {

void SharedHandles::publish_worker_count(std::uint64_t n) {
  worker_count.store(n, std::memory_order_relaxed);
  {
    std::lock_guard lock(worker_count_mutex);
    worker_count_signal = n;
  }
  worker_count_cv.notify_all();
}

}  // namespace zelkor::core::scheduler
