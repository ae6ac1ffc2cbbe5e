#pragma once
// Small helpers shared by the scheduler's operations: list forms for log and
// report texts, and a monotonic reading for the performance counters.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/shared_text.hpp"

namespace zelkor::core::scheduler {

// ["a", "b"]: each item quoted and escaped.
template <class T>
std::string list_form(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(std::string_view(items[i]));
  }
  return out + "]";
}

// Only for timing counters; no decision depends on it.
inline std::uint64_t steady_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace zelkor::core::scheduler
