/*
 * Builds both groups of allocator settings through one environment lookup, leaving defaults and
 * malformed text to the two parsers.
 */
#include "worker/malloc_trim/malloc_settings.hpp"

#include "core/base/env.hpp"

namespace zelkor::worker::malloc_trim {

MallocSettings MallocSettings::from_env() {
  const auto lookup = [](const char* name) { return core::env_text(name); };
  return MallocSettings{.thresholds = ThresholdSettings::parse(lookup), .trim = TrimSettings::parse(lookup)};
}

}  // namespace zelkor::worker::malloc_trim
