/*
 * Converts between the text of a time setting and nanoseconds, keeping no state. Parsing trims the
 * text, strips a unit, leaves the digits to parse_u64_decimal and saturates the product; printing
 * picks a unit by size and writes the remainder as decimals.
 */
#include "core/base/duration.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/base/env.hpp"

namespace zelkor::core {

namespace {

constexpr std::uint64_t kMaxNs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::chrono::nanoseconds clamped(std::uint64_t value, std::uint64_t ns_per_unit) {
  // Dividing the limit keeps the product from wrapping: in seconds, 9223372036 still fits and
  // 9223372037 gives the maximum.
  if (value > kMaxNs / ns_per_unit) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(value * ns_per_unit));
}

// `whole` units and `part` of `unit_ns`, as "1.25" with trailing zeros gone.
std::string with_fraction(std::uint64_t whole, std::uint64_t part, std::uint64_t unit_ns) {
  std::string out = fmt::format("{}", whole);
  if (part == 0) return out;
  int digits = 0;
  // Counts the unit's zeros, the width the part is padded to: 50'000 of 1'000'000 becomes
  // "050000", then "05".
  for (std::uint64_t u = unit_ns; u > 1; u /= 10) ++digits;
  std::string fraction = fmt::format("{:0{}}", part, digits);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return out + "." + fraction;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) noexcept {
  text = trim_white_space(text);
  std::uint64_t ns_per_unit = 1'000'000'000;
  // Tested before "s", which also ends "250ms" and would leave "250m", a text that does not parse.
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
    ns_per_unit = 1'000'000;
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  }
  auto value = parse_u64_decimal(trim_white_space(text));
  if (!value) return std::nullopt;
  return clamped(*value, ns_per_unit);
}

std::string duration_text(std::chrono::nanoseconds duration) {
  // Negative durations print as "0ns".
  const std::uint64_t ns = duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
  struct Unit {
    std::uint64_t ns;
    const char* suffix;
  };
  for (Unit u : {Unit{1'000'000'000, "s"}, Unit{1'000'000, "ms"}, Unit{1'000, "µs"}}) {
    if (ns >= u.ns) return with_fraction(ns / u.ns, ns % u.ns, u.ns) + u.suffix;
  }
  return fmt::format("{}ns", ns);
}

std::chrono::nanoseconds duration_or(const std::optional<std::string>& text, std::chrono::nanoseconds fallback) {
  if (!text) return fallback;
  return parse_duration(*text).value_or(fallback);
}

}  // namespace zelkor::core
