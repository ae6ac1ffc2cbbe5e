#include "client/timeouts.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace zelkor::client {

core::Result<std::chrono::nanoseconds> timeout_duration(std::string_view name, double seconds) {
  // The comparisons are false for NaN, so NaN is refused with the rest.
  if (!(seconds >= 0.0 && seconds <= kMaxTimeoutSeconds)) {
    return core::fail(fmt::format("{} must be a finite number of seconds from 0 to {}, got {}", name,
                                  seconds_text(kMaxTimeoutSeconds), seconds),
                      core::ErrorCode::kInvalidArgument);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

std::string seconds_text(double seconds) {
  if (!std::isfinite(seconds)) return fmt::format("{}", seconds);
  // Fixed notation without a precision is the shortest round trip.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", seconds);
  return std::string(buf, end);
}

}  // namespace zelkor::client
