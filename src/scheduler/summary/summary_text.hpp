#pragma once
// The text forms of the run summary, the stall dump and the completion
// report: byte counts, rates, the memory figure and the network and disk
// lines. Pure functions of their arguments; every division guards its
// denominator, so no figure can make a line fail. And write_lines, which
// prints the lines they make.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::scheduler::summary {

// Decimal steps: "999B", "1KB", "1000KB" (999999), "3MB", "1.5GB".
std::string format_bytes(std::uint64_t n);

// Bytes per second: "999B/s", "1KB/s", "3MB/s", "1.0GB/s".
std::string format_rate(double bytes_per_second);

// "{down}↓ {up}↑{label}", either side left out when absent; empty when both
// are.
std::string format_pair(const std::optional<std::string>& down, const std::optional<std::string>& up,
                        std::string_view label);

// "memory={used}/{limit} ({pct}%)", or "memory={used}" without a limit.
std::string format_memory(std::uint64_t used, std::uint64_t limit);
// used / limit × 100 (a limit of 0 gives 0).
double memory_percent(std::uint64_t used, std::uint64_t limit);

// The summary's network figures over `duration_ns`; nothing when no byte
// was sent, nothing is in flight and no transfer ever failed.
std::optional<std::string> format_network_line(std::uint64_t bytes, std::uint64_t send_ns, std::uint64_t send_count,
                                               std::uint64_t duration_ns, std::uint64_t workers,
                                               std::uint64_t pending_transfers, std::uint64_t pending_bytes,
                                               std::uint64_t failed_delta, std::uint64_t failed_total);

// Spills (down) and unspills (up) over `duration_ns`; nothing when neither
// moved a byte.
std::optional<std::string> format_disk_line(std::uint64_t spilled_bytes, std::uint64_t write_ns,
                                            std::uint64_t spill_count, std::uint64_t unspilled_bytes,
                                            std::uint64_t read_ns, std::uint64_t unspill_count,
                                            std::uint64_t duration_ns, std::uint64_t workers);

// duration_ns × max(n, 1), saturating at the u64 maximum: the time `n`
// workers or threads had between them.
std::uint64_t spread_ns(std::uint64_t duration_ns, std::uint64_t n) noexcept;

// Writes each line to standard error in one write of its own.
void write_lines(const std::vector<std::string>& lines);

}  // namespace zelkor::scheduler::summary
