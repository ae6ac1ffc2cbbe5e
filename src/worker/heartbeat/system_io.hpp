#pragma once
// The machine's cumulative network and disk byte counters, read from
// <root>/proc/net/dev and <root>/proc/diskstats. `root` is "/" in a worker
// and a fixture directory in tests.
//
// Disks are whole block devices only (those under <root>/sys/block), so a
// partition's bytes are not counted a second time with its disk's. Devices
// that only pass I/O on to other devices or hold no disk of their own (loop,
// RAM and compressed-RAM devices, and devices stacked on others, such as
// device-mapper and software RAID) are left out for the same reason.
//
// Reading blocks on the file system: the heartbeat does it on the blocking
// pool. A file that cannot be read gives an empty list.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::worker::heartbeat {

struct InterfaceCounters {
  std::string name;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  friend bool operator==(const InterfaceCounters&, const InterfaceCounters&) = default;
};

struct DiskCounters {
  std::string name;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  friend bool operator==(const DiskCounters&, const DiskCounters&) = default;
};

// Every interface of a /proc/net/dev text; lines that do not parse are
// skipped.
std::vector<InterfaceCounters> parse_net_dev(std::string_view text);
// Every device of a /proc/diskstats text (sectors of 512 bytes); lines that
// do not parse are skipped.
std::vector<DiskCounters> parse_diskstats(std::string_view text);

// Whether <root>/sys/block lists `name` as a whole disk of its own (see the
// top of this file).
bool is_counted_disk(const std::filesystem::path& root, std::string_view name);

// (bytes written, bytes read) summed over the disks, each name counted once
// (the first entry of a name counts).
std::pair<std::uint64_t, std::uint64_t> sum_device_io(const std::vector<DiskCounters>& disks);

// The two lists the heartbeat keeps between ticks; refresh re-reads them in
// place, reusing their storage.
struct SystemIoLists {
  explicit SystemIoLists(std::filesystem::path system_root = "/") : root(std::move(system_root)) {}

  std::filesystem::path root;
  std::vector<InterfaceCounters> interfaces;
  std::vector<DiskCounters> disks;

  void refresh();
  // Summed over every interface.
  std::uint64_t bytes_received() const noexcept;
  std::uint64_t bytes_sent() const noexcept;
};

}  // namespace zelkor::worker::heartbeat
