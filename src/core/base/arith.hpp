#pragma once
// Saturating arithmetic for byte figures and counters. Sizes come from
// workers and clients and may be absurd; signed overflow must never happen,
// and scheduler figures stop at 0 when lowered.

#include <cmath>
#include <cstdint>
#include <limits>

namespace zelkor::core::scheduler {

inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

inline std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}
inline std::int64_t sat_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}
// a - b, not below 0.
inline std::int64_t sub_floor0(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = sat_sub(a, b);
  return r < 0 ? 0 : r;
}
inline std::uint64_t sub_floor0(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }
inline std::int64_t sat_mul(std::int64_t a, std::uint64_t b) noexcept {
  if (b > static_cast<std::uint64_t>(kI64Max)) return a > 0 ? kI64Max : (a < 0 ? kI64Min : 0);
  std::int64_t r;
  if (__builtin_mul_overflow(a, static_cast<std::int64_t>(b), &r)) return a > 0 ? kI64Max : kI64Min;
  return r;
}
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}
inline std::int64_t nonneg(std::int64_t v) noexcept { return v < 0 ? 0 : v; }
inline std::uint64_t as_u64(std::int64_t v) noexcept { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
inline std::int64_t u64_to_i64(std::uint64_t v) noexcept {
  return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
}

// Truncation toward zero that saturates; NaN counts as the largest value.
inline std::int64_t f64_to_i64_sat(double v) noexcept {
  if (std::isnan(v)) return kI64Max;
  if (v >= 9223372036854775807.0) return kI64Max;
  if (v <= -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(v);
}
// Rounded up to an unsigned integer; negative or NaN give 0, huge saturates.
inline std::uint64_t ceil_to_u64(double v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  // From 2^53 on every double is whole; below, truncation is exact, so one
  // comparison rounds up without a call into the maths library.
  if (v >= 9007199254740992.0) return static_cast<std::uint64_t>(v);
  const auto t = static_cast<std::int64_t>(v);
  return static_cast<std::uint64_t>(static_cast<double>(t) < v ? t + 1 : t);
}
// trunc(fraction x limit) as i64, saturating.
inline std::int64_t fraction_of(double fraction, std::uint64_t limit) noexcept {
  return f64_to_i64_sat(static_cast<double>(limit) * fraction);
}

}  // namespace zelkor::core::scheduler
