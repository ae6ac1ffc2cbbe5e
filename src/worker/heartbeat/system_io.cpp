/*
 * Turns the kernel's text tables of network and block-device counters into byte totals. A refresh
 * reads both tables, parses them line by line and keeps the disks that pass the check against
 * sys/block. The interface totals are then computed from the stored lists without touching the
 * file system, so they are as old as the last refresh. Disk totals come from a separate function
 * that takes the list as an argument.
 */
#include "worker/heartbeat/system_io.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/base/arith.hpp"
#include "core/observe/process_metrics.hpp"
#include "worker/base/proc_text.hpp"

namespace zelkor::worker::heartbeat {

namespace {

constexpr std::uint64_t kSectorBytes = 512;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The whitespace-separated words of one line.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Clamps instead of wrapping: 2^55 - 1 sectors is the largest count multiplied exactly, and one
// sector more gives UINT64_MAX.
std::uint64_t sectors_to_bytes(std::uint64_t sectors) {
  return sectors > UINT64_MAX / kSectorBytes ? UINT64_MAX : sectors * kSectorBytes;
}

}  // namespace

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> out;
  for_each_line(text, [&](std::string_view line) {
    // "  eth0: rx_bytes rx_packets ... (8 receive fields) tx_bytes ..."; the
    // two header lines hold no colon.
    const std::size_t colon = line.rfind(':');
    // The split is at the last colon, so a name that holds one stays whole: "eth0:1: 70 ..." gives
    // the name "eth0:1".
    if (colon == std::string_view::npos) return;
    const auto name = words(line.substr(0, colon));
    const auto fields = words(line.substr(colon + 1));
    // Index 8, the first transmit field, is the highest one read, so nine fields are enough.
    if (name.size() != 1 || fields.size() < 9) return;
    const auto received = whole_number(fields[0]);
    const auto sent = whole_number(fields[8]);
    if (!received || !sent) return;
    out.push_back({std::string(name[0]), *received, *sent});
  });
  return out;
}

std::vector<DiskCounters> parse_diskstats(std::string_view text) {
  std::vector<DiskCounters> out;
  for_each_line(text, [&](std::string_view line) {
    // "major minor name reads merged sectors_read ms writes merged sectors_written ..."
    const auto fields = words(line);
    if (fields.size() < 10) return;
    const auto read = whole_number(fields[5]);
    const auto written = whole_number(fields[9]);
    // The device numbers are parsed just to reject lines of another shape; their values are not
    // kept.
    if (!whole_number(fields[0]) || !whole_number(fields[1]) || !read || !written) return;
    out.push_back({std::string(fields[2]), sectors_to_bytes(*read), sectors_to_bytes(*written)});
  });
  return out;
}

bool is_counted_disk(const std::filesystem::path& root, std::string_view name) {
  // The name becomes one path component below, so it must not lead elsewhere: ".." would give sys
  // itself, which is a directory and would pass the next check.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
  if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram")) return false;
  std::error_code ec;
  const std::filesystem::path dir = root / "sys/block" / std::string(name);
  if (!std::filesystem::is_directory(dir, ec)) return false;
  // A device built on others (its members are listed under slaves/) passes
  // its I/O on to them, where it is counted already.
  std::filesystem::directory_iterator members(dir / "slaves", ec);
  // An error means slaves/ could not be opened, for example because it does not exist, and the
  // device counts. Otherwise it counts when the listing is empty, so a device with slaves/sda
  // gives false.
  return ec || members == std::filesystem::directory_iterator();
}

std::pair<std::uint64_t, std::uint64_t> sum_device_io(const std::vector<DiskCounters>& disks) {
  // The views point into the names held by `disks`, which stays unchanged for the whole call.
  boost::unordered_flat_set<std::string_view> seen;
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  for (const auto& disk : disks) {
    if (!seen.insert(disk.name).second) continue;
    written = core::scheduler::sat_add(written, disk.bytes_written);
    read = core::scheduler::sat_add(read, disk.bytes_read);
  }
  return {written, read};
}

void SystemIoLists::refresh() {
  const auto net = core::read_small_file(root / "proc/net/dev");
  interfaces = net ? parse_net_dev(*net) : std::vector<InterfaceCounters>{};
  const auto stats = core::read_small_file(root / "proc/diskstats");
  // Cleared before the check, so that an unreadable table leaves no counters from an earlier
  // refresh.
  disks.clear();
  if (!stats) return;
  for (auto& disk : parse_diskstats(*stats)) {
    if (is_counted_disk(root, disk.name)) disks.push_back(std::move(disk));
  }
}

std::uint64_t SystemIoLists::bytes_received() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& i : interfaces) sum = core::scheduler::sat_add(sum, i.bytes_received);
  return sum;
}

std::uint64_t SystemIoLists::bytes_sent() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& i : interfaces) sum = core::scheduler::sat_add(sum, i.bytes_sent);
  return sum;
}

}  // namespace zelkor::worker::heartbeat
