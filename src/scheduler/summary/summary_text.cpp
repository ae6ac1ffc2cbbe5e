/*
 * Formats the figures of the reports as short text. The small formatters for bytes, rates and
 * pairs are the building blocks of the network and disk lines, which collect their parts in a list
 * and join them. Times summed over workers are set against the interval multiplied by the number
 * of workers.
 */
#include "scheduler/summary/summary_text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <vector>

namespace zelkor::scheduler::summary {

std::string format_bytes(std::uint64_t n) {
  const double v = static_cast<double>(n);
  // The unit is chosen before rounding, and only gigabytes keep a decimal: 1,234,567 gives "1MB"
  // and 1,540,000,000 gives "1.5GB".
  if (n < 1000) return fmt::format("{}B", n);
  if (n < 1'000'000) return fmt::format("{:.0f}KB", v / 1e3);
  if (n < 1'000'000'000) return fmt::format("{:.0f}MB", v / 1e6);
  return fmt::format("{:.1f}GB", v / 1e9);
}

std::string format_rate(double r) {
  // Tested from the largest unit down, so the first match is the right one. 2,000,000 gives
  // "2MB/s".
  if (r >= 1e9) return fmt::format("{:.1f}GB/s", r / 1e9);
  if (r >= 1e6) return fmt::format("{:.0f}MB/s", r / 1e6);
  if (r >= 1e3) return fmt::format("{:.0f}KB/s", r / 1e3);
  return fmt::format("{:.0f}B/s", r);
}

std::string format_pair(const std::optional<std::string>& down, const std::optional<std::string>& up,
                        std::string_view label) {
  // No space is put before the label, so a label that needs one brings its own, as " chunks" does:
  // "3MB↓ 1MB↑ chunks".
  if (down && up) return fmt::format("{}↓ {}↑{}", *down, *up, label);
  if (down) return fmt::format("{}↓{}", *down, label);
  if (up) return fmt::format("{}↑{}", *up, label);
  return {};
}

std::string format_memory(std::uint64_t used, std::uint64_t limit) {
  // Without a limit there is nothing to take a share of. With 3 GB used of 4 GB the result is
  // "memory=3.0GB/4.0GB (75%)".
  if (limit == 0) return "memory=" + format_bytes(used);
  return fmt::format("memory={}/{} ({:.0f}%)", format_bytes(used), format_bytes(limit), memory_percent(used, limit));
}

double memory_percent(std::uint64_t used, std::uint64_t limit) {
  return limit == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(limit) * 100.0;
}

std::uint64_t spread_ns(std::uint64_t duration_ns, std::uint64_t n) noexcept {
  std::uint64_t out;
  // A wrapped product would be a small denominator and would yield absurdly high percentages; the
  // maximum keeps them near 0 instead. Normally 5 s with 8 workers gives 40 s.
  if (__builtin_mul_overflow(duration_ns, n == 0 ? 1 : n, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

namespace {

// Bytes over a duration; 0 for no duration.
double rate_over(std::uint64_t bytes, std::uint64_t duration_ns) {
  // For example, 10 MB over 5,000,000,000 ns is divided by 5 s and gives 2,000,000 bytes per
  // second.
  if (duration_ns == 0) return 0.0;
  return static_cast<double>(bytes) / (static_cast<double>(duration_ns) / 1e9);
}

// part / whole × 100, 0 for no whole.
double percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // Two spaces keep the parts apart from the single spaces inside some of them, such as
    // "in-flight=2 (3MB)".
    if (!out.empty()) out += "  ";
    out += p;
  }
  return out;
}

}  // namespace

std::optional<std::string> format_network_line(std::uint64_t bytes, std::uint64_t send_ns, std::uint64_t send_count,
                                               std::uint64_t duration_ns, std::uint64_t workers,
                                               std::uint64_t pending_transfers, std::uint64_t pending_bytes,
                                               std::uint64_t failed_delta, std::uint64_t failed_total) {
  // The total of failures is part of the test, so once a transfer has failed the line keeps
  // appearing, even when nothing was sent.
  if (bytes == 0 && pending_transfers == 0 && failed_delta == 0 && failed_total == 0) return std::nullopt;
  std::vector<std::string> parts;
  parts.push_back(format_bytes(bytes));
  // Sending time is summed over workers: 2 s of it in a 5 s interval with 4 workers is 2 / 20, or
  // 10%.
  if (send_ns != 0) parts.push_back(fmt::format("{:.0f}%", percent(send_ns, spread_ns(duration_ns, workers))));
  parts.push_back(format_rate(rate_over(bytes, duration_ns)));
  // The average size of a send, by integer division: 9,000,000 bytes in 3 sends gives "3MB msgs".
  if (send_count != 0) parts.push_back(format_bytes(bytes / send_count) + " msgs");
  if (pending_transfers != 0)
    parts.push_back(fmt::format("in-flight={} ({})", pending_transfers, format_bytes(pending_bytes)));
  // With 2 new failures out of 5 this prints "failed=+2 (total 5)". If all 5 are new, or none is,
  // the shorter "failed=5" is used.
  if (failed_delta != 0 && failed_delta != failed_total)
    parts.push_back(fmt::format("failed=+{} (total {})", failed_delta, failed_total));
  else if (failed_total != 0)
    parts.push_back(fmt::format("failed={}", failed_total));
  return join(parts);
}

std::optional<std::string> format_disk_line(std::uint64_t spilled_bytes, std::uint64_t write_ns,
                                            std::uint64_t spill_count, std::uint64_t unspilled_bytes,
                                            std::uint64_t read_ns, std::uint64_t unspill_count,
                                            std::uint64_t duration_ns, std::uint64_t workers) {
  if (spilled_bytes == 0 && unspilled_bytes == 0) return std::nullopt;
  const std::uint64_t spread = spread_ns(duration_ns, workers);
  const bool down = spilled_bytes != 0;
  const bool up = unspilled_bytes != 0;
  // Each part shows the spill side only when something was spilled, the
  // unspill side only when something was read back.
  auto pair = [&](std::string d, std::string u, std::string_view label) {
    // Both texts are built by the caller in either case; the side that moved no bytes is dropped
    // here, so all four parts show the same arrows.
    return format_pair(down ? std::optional(std::move(d)) : std::nullopt, up ? std::optional(std::move(u)) : std::nullopt,
                       label);
  };
  std::vector<std::string> parts;
  parts.push_back(pair(format_bytes(spilled_bytes), format_bytes(unspilled_bytes), ""));
  parts.push_back(pair(fmt::format("{:.0f}%", percent(write_ns, spread)), fmt::format("{:.0f}%", percent(read_ns, spread)), ""));
  parts.push_back(pair(format_rate(rate_over(spilled_bytes, duration_ns)), format_rate(rate_over(unspilled_bytes, duration_ns)), ""));
  // Average size per spill and per read back. A count of 0 beside a nonzero byte figure shows "0B"
  // rather than dividing by zero.
  parts.push_back(pair(format_bytes(spill_count == 0 ? 0 : spilled_bytes / spill_count),
                       format_bytes(unspill_count == 0 ? 0 : unspilled_bytes / unspill_count), " chunks"));
  return join(parts);
}

void write_lines(const std::vector<std::string>& lines) {
  // One fwrite per line: stdio locks the stream for the call, so another
  // thread's output never splits a line.
  for (const std::string& line : lines) std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zelkor::scheduler::summary
