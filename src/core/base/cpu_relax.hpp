#pragma once
// One turn of a busy wait: the processor's pause hint, so a spinning thread
// gives way to its sibling hardware thread and leaves the loop quickly when
// the awaited store lands.

#include <atomic>

namespace zelkor::core {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace zelkor::core
