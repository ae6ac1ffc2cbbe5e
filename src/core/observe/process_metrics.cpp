/*
 * Reads the processor time and resident memory of the calling process from /proc and turns them
 * into figures per interval. ProcessSampler keeps the previous reading: the constructor takes the
 * first one, and each sample() reads anew, computes the percentage from the difference and stores
 * the new reading for the next call. The parsers work on text alone and answer nullopt when it
 * lacks the expected form. In a sample such failures show up as zeros.
 */
#include "core/observe/process_metrics.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "core/base/clock.hpp"

namespace zelkor::core {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads up to the end of the stream without asking for a size first, because files under /proc
  // report a size of 0.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the pointer test rejects text
  // such as "12x"; empty text and values beyond 64 bits fail through ec.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_proc_stat_cpu_ticks(std::string_view stat) noexcept {
  // The command name (field 2) is in parentheses and may hold spaces or
  // parentheses itself, so fields are counted from the last ')'.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After ')' come field 3 (state) onwards; utime and stime are fields 14 and 15.
  std::uint64_t total = 0;
  // Number of the last field passed. It starts at 2 because the command name ends at the ')', and
  // the loop stops once field 15 is added: utime 120 and stime 30 give 150.
  int field = 2;
  std::size_t pos = 0;
  while (field < 15) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    if (pos >= rest.size()) return std::nullopt;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 14 || field == 15) {
      auto value = parse_u64(rest.substr(pos, end - pos));
      if (!value) return std::nullopt;
      total += *value;
    }
    pos = end;
  }
  return total;
}

std::optional<std::uint64_t> parse_proc_status_rss_bytes(std::string_view status) noexcept {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t eol = status.find('\n', at);
    if (eol == std::string_view::npos) eol = status.size();
    std::string_view line = status.substr(at, eol - at);
    if (line.starts_with("VmRSS:")) {
      line.remove_prefix(6);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      std::size_t space = line.find(' ');
      if (space == std::string_view::npos || line.substr(space + 1) != "kB") return std::nullopt;
      auto kb = parse_u64(line.substr(0, space));
      // Checked before multiplying, so the result cannot wrap. "VmRSS:  2048 kB" gives 2,097,152.
      if (!kb || *kb > UINT64_MAX / 1024) return std::nullopt;
      return *kb * 1024;
    }
    // Without a final newline this lands one past the end, which also ends the loop.
    at = eol + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> current_rss_bytes() {
  auto status = read_small_file("/proc/self/status");
  if (!status) return std::nullopt;
  return parse_proc_status_rss_bytes(*status);
}

// 50 ticks at 100 per second are 0.5 s; over 1,000,000,000 ns that is 50 percent. Several busy
// threads can push the figure above 100.
double cpu_percent_of(std::uint64_t cpu_ticks, std::uint64_t ticks_per_second,
                      std::uint64_t elapsed_ns) noexcept {
  if (ticks_per_second == 0 || elapsed_ns == 0) return 0.0;
  double cpu_seconds = static_cast<double>(cpu_ticks) / static_cast<double>(ticks_per_second);
  return cpu_seconds * 1e9 / static_cast<double>(elapsed_ns) * 100.0;
}

ProcessSampler::ProcessSampler() {
  pid_ = static_cast<std::uint64_t>(::getpid());
  long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure; the fallback keeps the divisor above 0.
  ticks_per_second_ = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  total_memory_bytes_ =
      pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
  previous_ = refresh();
}

ProcessSampler::Reading ProcessSampler::refresh() const {
  Reading reading;
  reading.at = std::chrono::steady_clock::now();
  auto stat = read_small_file("/proc/self/stat");
  auto status = read_small_file("/proc/self/status");
  // The two figures are valid only together: if either file or either number is missing, found
  // stays false and both remain 0.
  if (!stat || !status) return reading;
  auto ticks = parse_proc_stat_cpu_ticks(*stat);
  auto rss = parse_proc_status_rss_bytes(*status);
  if (!ticks || !rss) return reading;
  reading.found = true;
  reading.cpu_ticks = *ticks;
  reading.rss_bytes = *rss;
  return reading;
}

ProcessSample ProcessSampler::sample() {
  Reading current = refresh();
  ProcessSample out;
  if (current.found) {
    // The subtraction is unsigned, so a tick count that went down would wrap to a huge value; the
    // percentage stays 0 then.
    if (previous_.found && current.cpu_ticks >= previous_.cpu_ticks) {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(current.at - previous_.at).count();
      out.cpu_percent = cpu_percent_of(current.cpu_ticks - previous_.cpu_ticks, ticks_per_second_,
                                       elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0);
    }
    out.memory_bytes = current.rss_bytes;
  }
  // Stored even when the reading failed. The next successful sample then reports memory but 0
  // percent, and the one after it has a baseline again.
  previous_ = current;
  out.timestamp_ns = now_ns();
  out.total_memory_bytes = total_memory_bytes_;
  return out;
}

}  // namespace zelkor::core
