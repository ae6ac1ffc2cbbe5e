#pragma once
// Small helpers shared by the scheduler's operations: the list forms of log
// and report texts, and a monotonic reading for the performance counters.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text_forms.hpp"

namespace zelkor::core::scheduler {

// Only for timing counters; no decision depends on it.
inline std::uint64_t steady_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace zelkor::core::scheduler
