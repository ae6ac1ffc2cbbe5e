#include "runtime/thread_affinity.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <mutex>

namespace zelkor::runtime {

namespace {

std::mutex g_mutex;  // guards the recording of g_unpinned
cpu_set_t g_unpinned;
std::atomic<bool> g_recorded{false};

}  // namespace

bool pin_current_thread_to(std::uint64_t core) noexcept {
  if (core >= CPU_SETSIZE) return false;
  // Only narrow the set the thread may already use (a cgroup or a parent's
  // mask may exclude the core): never widen it.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::pthread_getaffinity_np(::pthread_self(), sizeof allowed, &allowed) != 0) return false;
  if (!CPU_ISSET(static_cast<int>(core), &allowed)) return false;
  {
    std::lock_guard lock(g_mutex);
    if (!g_recorded.load(std::memory_order_relaxed)) {
      g_unpinned = allowed;
      g_recorded.store(true, std::memory_order_release);
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<int>(core), &one);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
}

void keep_process_affinity() noexcept {
  if (!g_recorded.load(std::memory_order_acquire)) return;
  ::pthread_setaffinity_np(::pthread_self(), sizeof g_unpinned, &g_unpinned);
}

}  // namespace zelkor::runtime
