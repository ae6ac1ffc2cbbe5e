#pragma once
// A worker's allocator settings: the thresholds it fixes and when it trims.
// Read from the environment at the start of every Worker::run (a new worker
// reads them again) and handed down as values; module initialisation reads
// them as well, for the trim threshold it applies before any worker exists.

#include "worker/malloc_trim/policy.hpp"
#include "worker/malloc_trim/threshold.hpp"

namespace zelkor::worker::malloc_trim {

struct MallocSettings {
  ThresholdSettings thresholds;
  TrimSettings trim;

  static MallocSettings from_env();
};

}  // namespace zelkor::worker::malloc_trim
