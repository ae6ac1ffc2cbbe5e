#include "core/worker/settings.hpp"

#include <string>

#include "core/base/env.hpp"

namespace zelkor::core::worker {

double fraction_from_env(std::string_view name, double fallback) {
  auto text = env_text(std::string(name).c_str());
  if (!text) return fallback;
  // The scheduler reads the same variables with the same number syntax.
  auto v = parse_float(*text);
  return v && *v > 0.0 && *v < 1.0 ? *v : fallback;
}

SpillSettings SpillSettings::from_env() {
  SpillSettings s;
  s.spill_fraction = fraction_from_env("ZELKOR_SPILL_FRACTION", 0.5);
  s.spill_target_fraction = fraction_from_env("ZELKOR_SPILL_TARGET_FRACTION", 0.4);
  return s;
}

}  // namespace zelkor::core::worker
