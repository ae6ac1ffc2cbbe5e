#include "comm/latency.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "core/base/env.hpp"

namespace zelkor::comm {

namespace {

// Text that is not UTF-8 could not parse as a latency either.
Latency read_env(const char* name) {
  auto value = core::env_text(name);
  if (!value) return std::nullopt;
  return parse_latency_ms(*value);
}

}  // namespace

Latency parse_latency_ms(std::string_view text) {
  text = core::trim_white_space(text);
  double scale = 0.001;
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
    text = core::trim_white_space(text);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    text = core::trim_white_space(text);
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

namespace {

struct ProcessLatencies {
  Latency comm = read_env("ZELKOR_COMM_LATENCY_MS");
  Latency peer = read_env("ZELKOR_PEER_LATENCY_MS");
};

// Read together on the first send, once for the process.
const ProcessLatencies& process_latencies() {
  static const ProcessLatencies latencies;
  return latencies;
}

}  // namespace

Latency comm_latency() { return process_latencies().comm; }
Latency peer_latency() { return process_latencies().peer; }

}  // namespace zelkor::comm
