#pragma once
// The duration syntax of time settings (the scheduler's time-outs and
// report intervals, the worker's peer send time-out) and the short form in
// which log lines and reasons show a duration.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::core {

// A whole number of milliseconds ("250ms") or seconds ("3s", or a bare "3"):
// an unsigned decimal with an optional "+", white space allowed around the
// text and before the unit. Anything else (a sign, a fraction, another unit,
// a number past 64 bits) gives nothing. Lengths beyond what nanoseconds hold
// (about 292 years) are clamped to the largest.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) noexcept;

// "10s", "250ms", "1.5s", "0ns": the largest unit that keeps the value at 1
// or more, with the fraction's trailing zeros dropped.
std::string duration_text(std::chrono::nanoseconds duration);

// A variable's text as a duration: `fallback` when there is none (unset or
// not UTF-8) or it does not parse.
std::chrono::nanoseconds duration_or(const std::optional<std::string>& text, std::chrono::nanoseconds fallback);

}  // namespace zelkor::core
