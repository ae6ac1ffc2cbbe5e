#pragma once
// The worker state machine's two spill triggers, read from the environment
// once per process by the worker's settings and copied into every
// WorkerStateData built afterwards.

#include <string_view>

namespace zelkor::core::worker {

// The value of environment variable `name` when it parses as a number strictly
// between 0 and 1; `fallback` otherwise (unset, not UTF-8, not a number).
double fraction_from_env(std::string_view name, double fallback);

struct SpillSettings {
  double spill_fraction = 0.5;         // ZELKOR_SPILL_FRACTION
  double spill_target_fraction = 0.4;  // ZELKOR_SPILL_TARGET_FRACTION

  // Reads both variables now.
  static SpillSettings from_env();
};

}  // namespace zelkor::core::worker
