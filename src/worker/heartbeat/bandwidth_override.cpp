/*
 * Turns an override text into a byte rate, with nothing as the answer for whatever cannot serve as
 * one.
 */
#include "worker/heartbeat/bandwidth_override.hpp"

#include <cmath>

#include "core/base/env.hpp"

namespace zelkor::worker::heartbeat {

std::optional<double> parse_bandwidth_gbps(std::optional<std::string_view> text) noexcept {
  if (!text) return std::nullopt;
  const auto gbps = core::parse_float(*text);
  if (!gbps) return std::nullopt;
  const double bytes_per_second = *gbps * 1e9;
  // Tested after scaling, since a finite 1e300 overflows to infinity here. NaN fails the negated
  // comparison.
  if (!(bytes_per_second > 0) || !std::isfinite(bytes_per_second)) return std::nullopt;
  return bytes_per_second;
}

}  // namespace zelkor::worker::heartbeat
