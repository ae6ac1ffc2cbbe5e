#include "comm/latency.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "core/base/env.hpp"

namespace zelkor::comm {

namespace {

// White space in the Unicode sense, as UTF-8 sequences.
std::size_t space_prefix(std::string_view s) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
  if (s.size() >= 3 && c == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;
  if (s.size() >= 3 && c == 0xe2 && u(1) == 0x80 &&
      ((u(2) >= 0x80 && u(2) <= 0x8a) || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf)) {
    return 3;
  }
  if (s.size() >= 3 && c == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;
  if (s.size() >= 3 && c == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;
  return 0;
}

std::size_t space_suffix(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    auto tail = s.substr(s.size() - len);
    if (space_prefix(tail) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  for (std::size_t n; (n = space_prefix(s)) > 0;) s.remove_prefix(n);
  for (std::size_t n; (n = space_suffix(s)) > 0;) s.remove_suffix(n);
  return s;
}

// Text that is not UTF-8 could not parse as a latency either.
Latency read_env(const char* name) {
  auto value = core::env_text(name);
  if (!value) return std::nullopt;
  return parse_latency_ms(*value);
}

}  // namespace

Latency parse_latency_ms(std::string_view text) {
  text = trim(text);
  double scale = 0.001;
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
    text = trim(text);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    text = trim(text);
    scale = 1.0;
  }
  auto number = core::parse_float(text);
  if (!number) return std::nullopt;
  double seconds = *number * scale;
  if (!(seconds > 0) || !std::isfinite(seconds) || seconds >= 18446744073709551616.0) {
    return std::nullopt;
  }
  long double ns = std::roundl(static_cast<long double>(seconds) * 1e9L);
  // Durations beyond what nanoseconds hold are clamped; nobody sleeps 292 years.
  constexpr long double kMax = static_cast<long double>(std::chrono::nanoseconds::max().count());
  if (ns > kMax) ns = kMax;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

Latency comm_latency() {
  static const Latency value = read_env("ZELKOR_COMM_LATENCY_MS");
  return value;
}

Latency peer_latency() {
  static const Latency value = read_env("ZELKOR_PEER_LATENCY_MS");
  return value;
}

}  // namespace zelkor::comm
