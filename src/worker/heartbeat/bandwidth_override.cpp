#include "worker/heartbeat/bandwidth_override.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include "core/base/env.hpp"

namespace zelkor::worker::heartbeat {

std::optional<double> parse_bandwidth_gbps(std::optional<std::string_view> text) noexcept {
  if (!text) return std::nullopt;
  const auto gbps = core::parse_float(*text);
  if (!gbps) return std::nullopt;
  const double bytes_per_second = *gbps * 1e9;
  if (!(bytes_per_second > 0) || !std::isfinite(bytes_per_second)) return std::nullopt;
  return bytes_per_second;
}

std::optional<double> bandwidth_override(std::string_view variable) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<double>, std::less<>> cells;
  std::lock_guard lock(mutex);
  if (auto it = cells.find(variable); it != cells.end()) return it->second;
  std::string name(variable);
  const auto text = core::env_text(name.c_str());
  const auto value = parse_bandwidth_gbps(text ? std::optional<std::string_view>(*text) : std::nullopt);
  cells.emplace(std::move(name), value);
  return value;
}

}  // namespace zelkor::worker::heartbeat
