#pragma once
// Measures the calling process: processor time used since the previous
// measurement and resident memory. One sampler per owner; not shared between
// threads. Reads /proc/self/stat, /proc/self/status and sysconf.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::core {

struct ProcessSample {
  std::uint64_t timestamp_ns = 0;  // now_ns after the refresh
  double cpu_percent = 0.0;        // of one processor since the previous refresh
  std::uint64_t memory_bytes = 0;  // resident memory
  std::uint64_t total_memory_bytes = 0;
};

// The whole text of a small file such as those under /proc; nothing when it
// cannot be opened or read.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// Resident memory of the calling process right now (a fresh reading).
std::optional<std::uint64_t> current_rss_bytes();

// User plus system time in clock ticks from the text of /proc/<pid>/stat.
std::optional<std::uint64_t> parse_proc_stat_cpu_ticks(std::string_view stat) noexcept;
// VmRSS in bytes from the text of /proc/<pid>/status.
std::optional<std::uint64_t> parse_proc_status_rss_bytes(std::string_view status) noexcept;
// Percent of one processor for `cpu_ticks` used over `elapsed_ns` of wall time.
double cpu_percent_of(std::uint64_t cpu_ticks, std::uint64_t ticks_per_second,
                      std::uint64_t elapsed_ns) noexcept;

class ProcessSampler {
 public:
  // Never fails; takes the baseline reading for the first sample's figure.
  ProcessSampler();

  // Refreshes and returns the figures; never fails (a process that cannot be
  // read gives 0 percent and 0 bytes).
  ProcessSample sample();

  std::uint64_t pid() const noexcept { return pid_; }
  std::uint64_t total_memory_bytes() const noexcept { return total_memory_bytes_; }

 private:
  struct Reading {
    bool found = false;
    std::uint64_t cpu_ticks = 0;
    std::uint64_t rss_bytes = 0;
    std::chrono::steady_clock::time_point at;
  };
  Reading refresh() const;

  std::uint64_t pid_;
  std::uint64_t ticks_per_second_;
  std::uint64_t total_memory_bytes_;
  Reading previous_;
};

}  // namespace zelkor::core
