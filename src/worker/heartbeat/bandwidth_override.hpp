#pragma once
// Assumed network and disk bandwidths that replace the worker's measured
// ones: ZELKOR_NET_BANDWIDTH_GBPS (peer sends) and ZELKOR_DISK_BANDWIDTH_GBPS
// (spill compression, writing received data to disk). The worker's settings
// read each once per process.

#include <optional>
#include <string_view>

namespace zelkor::worker::heartbeat {

// Gigabytes (10^9 bytes) per second as text -> bytes per second. Nothing for
// absent text, text that is not a decimal number, and values that are not
// above 0 or do not give a finite rate (0, negatives, NaN, infinity).
std::optional<double> parse_bandwidth_gbps(std::optional<std::string_view> text) noexcept;

}  // namespace zelkor::worker::heartbeat
