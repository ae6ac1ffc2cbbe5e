#pragma once
// The spill settings of a worker's pipelines. The two switches are read
// from the environment at every use (fsync at each write, no-compress at
// each compression), so that a change takes effect without a restart; the
// cost is nothing next to a disk write.

#include <cstddef>
#include <optional>

namespace zelkor::worker::spill {

// Requests waiting between two stages of a pipeline.
inline constexpr std::size_t kStageQueueCapacity = 8;

struct SpillSettings {
  // Forced on here, or ZELKOR_SPILL_FSYNC exactly "1" at the write: sync
  // each file's data to the device.
  bool fsync = false;
  // Forced on here, or ZELKOR_NO_COMPRESS or ZELKOR_SPILL_NO_COMPRESS
  // exactly "1" at the compression: every buffer is stored in a raw container.
  bool no_compress = false;
  // ZELKOR_DISK_BANDWIDTH_GBPS x 1e9 bytes per second when that is above 0
  // (read once per process by the worker's settings); replaces the worker's
  // measured disk bandwidth.
  std::optional<double> disk_bandwidth_override;

  // Each argument is the variable's text, nullptr when unset.
  static SpillSettings parse(const char* fsync, const char* no_compress, const char* spill_no_compress,
                             const char* disk_bandwidth_gbps);

  bool fsync_now() const;
  bool no_compress_now() const;
};

}  // namespace zelkor::worker::spill
