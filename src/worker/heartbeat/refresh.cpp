/*
 * Gathers the blocking readings of one tick in a single call.
 */
#include "worker/heartbeat/refresh.hpp"

#include <utility>

namespace zelkor::worker::heartbeat {

Refreshed refresh_system(SystemIoLists lists) {
  lists.refresh();
  Refreshed out;
  out.net_received = lists.bytes_received();
  out.net_sent = lists.bytes_sent();
  std::tie(out.disk_written, out.disk_read) = sum_device_io(lists.disks);
  out.cgroup = read_cgroup_memory(lists.root);
  out.allocator = malloc_trim::allocator_stats();
  // Moved last, because the sums and the control group read above still use lists.
  out.lists = std::move(lists);
  return out;
}

}  // namespace zelkor::worker::heartbeat
