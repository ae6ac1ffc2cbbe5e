#pragma once
// The memory figures of the control group a worker process runs in, as its
// heartbeat reads them and its state keeps them.

#include <cstdint>
#include <optional>

namespace zelkor::core::worker {

struct CgroupMemory {
  std::uint64_t current_bytes = 0;
  // current_bytes less the page cache, which the kernel gives back under
  // pressure.
  std::uint64_t nonreclaimable_bytes = 0;
  // Absent when the group has no limit ("max").
  std::optional<std::uint64_t> limit_bytes;
  friend bool operator==(const CgroupMemory&, const CgroupMemory&) = default;
};

}  // namespace zelkor::core::worker
