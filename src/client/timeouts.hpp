#pragma once
// Time-outs given by a caller as a number of seconds: checked before they
// reach a clock, and printed in messages.

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace zelkor::client {

// The longest time-out accepted, about 31 years: far below what a
// nanosecond clock can add to the current time.
inline constexpr double kMaxTimeoutSeconds = 1e9;

// `seconds` as a duration when it is finite, at least 0 and at most
// kMaxTimeoutSeconds; otherwise "<name> must be a finite number of seconds
// from 0 to 1000000000, got <seconds>" (with code kInvalidArgument).
core::Result<std::chrono::nanoseconds> timeout_duration(std::string_view name, double seconds);

// The shortest decimal that reads back to the same number, never with an
// exponent, and without a fraction when whole: 5.0 gives "5", 0.25 "0.25".
std::string seconds_text(double seconds);

}  // namespace zelkor::client
