#include "core/worker/settings.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "core/env.hpp"

namespace zelkor::core::worker {

namespace {

// A decimal floating-point number with an optional sign, or an infinity or
// not-a-number word; nothing else, not even surrounding blanks.
std::optional<double> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::string_view digits = text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

double fraction_from_env(std::string_view name, double fallback) {
  auto text = env_text(std::string(name).c_str());
  if (!text) return fallback;
  auto v = parse_number(*text);
  return v && *v > 0.0 && *v < 1.0 ? *v : fallback;
}

SpillSettings SpillSettings::from_env() {
  SpillSettings s;
  s.spill_fraction = fraction_from_env("ZELKOR_SPILL_FRACTION", 0.5);
  s.spill_target_fraction = fraction_from_env("ZELKOR_SPILL_TARGET_FRACTION", 0.4);
  return s;
}

const SpillSettings& SpillSettings::process() {
  static const SpillSettings settings = from_env();
  return settings;
}

}  // namespace zelkor::core::worker
