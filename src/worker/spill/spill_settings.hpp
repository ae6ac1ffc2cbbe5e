#pragma once
// The spill settings, read from the environment once when a worker's
// pipelines are built.

#include <cstddef>
#include <optional>

namespace zelkor::worker::spill {

// Requests waiting between two stages of a pipeline.
inline constexpr std::size_t kStageQueueCapacity = 8;

struct SpillSettings {
  // ZELKOR_SPILL_FSYNC exactly "1": sync each file's data to the device.
  bool fsync = false;
  // ZELKOR_NO_COMPRESS or ZELKOR_SPILL_NO_COMPRESS exactly "1": every buffer
  // is stored in a raw container.
  bool no_compress = false;
  // ZELKOR_DISK_BANDWIDTH_GBPS x 1e9 bytes per second when that is above 0
  // (read once per process); replaces the worker's measured disk bandwidth.
  std::optional<double> disk_bandwidth_override;

  // Each argument is the variable's text, nullptr when unset.
  static SpillSettings parse(const char* fsync, const char* no_compress, const char* spill_no_compress,
                             const char* disk_bandwidth_gbps);
  static SpillSettings from_env();
};

}  // namespace zelkor::worker::spill
