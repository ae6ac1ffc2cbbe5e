#pragma once
// The heartbeat's blocking refresh, run on the blocking pool once per tick:
// re-reads the network and disk lists it is handed and returns them with
// their totals, the control group's memory figures and the allocator's.

#include <cstdint>
#include <optional>

#include "worker/base/cgroup.hpp"
#include "worker/heartbeat/system_io.hpp"
#include "worker/malloc_trim/allocator.hpp"

namespace zelkor::worker::heartbeat {

struct Refreshed {
  SystemIoLists lists;
  std::uint64_t net_received = 0;
  std::uint64_t net_sent = 0;
  std::uint64_t disk_written = 0;
  std::uint64_t disk_read = 0;
  std::optional<CgroupReading> cgroup;
  std::optional<malloc_trim::AllocatorStats> allocator;
};

// Blocks on the file system. The control group is read under lists.root;
// the allocator figures are those of this process.
Refreshed refresh_system(SystemIoLists lists);

}  // namespace zelkor::worker::heartbeat
