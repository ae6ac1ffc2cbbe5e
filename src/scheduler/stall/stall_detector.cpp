/*
 * Decides when a lack of progress is due for a report and renders that report as text lines. The
 * caller asks due() first and hands the age it returns to dump(). Both work on last_dump_ns_:
 * dump() sets it once it has produced lines, and due() uses it to space out repeats and clears it
 * when progress is recent.
 */
#include "scheduler/stall/stall_detector.hpp"

#include <fmt/format.h>

#include "scheduler/summary/summary_text.hpp"

namespace zelkor::scheduler {

std::optional<std::uint64_t> StallDetector::due(std::uint64_t last_progress_ns, std::uint64_t now_ns) {
  if (last_progress_ns == 0) return std::nullopt;
  // The values are unsigned, so progress stamped later than now_ns counts as age 0 instead of
  // wrapping to a huge age.
  const std::uint64_t age = now_ns > last_progress_ns ? now_ns - last_progress_ns : 0;
  if (age <= timeout_ns_) {
    last_dump_ns_ = 0;
    return std::nullopt;
  }
  // With a 60 s timeout and a dump at 100 s, a check at 130 s stays quiet and one at 161 s is due
  // again.
  if (last_dump_ns_ != 0 && (now_ns > last_dump_ns_ ? now_ns - last_dump_ns_ : 0) <= timeout_ns_) return std::nullopt;
  return age;
}

std::vector<std::string> StallDetector::dump(std::uint64_t age_ns, std::uint64_t now_ns,
                                             const std::optional<StallSnapshot>& snapshot, const SummaryReadings& r,
                                             std::string_view addr) {
  std::vector<std::string> lines;
  // Leaves before last_dump_ns_ is set, so an idle check does not delay the next real dump. A
  // missing snapshot does not count as idle and is still reported.
  if (snapshot && !snapshot->has_work) return lines;
  lines.push_back(fmt::format("\n=== STALL DETECTED [{}]: No progress for {:.0f}s ===\n", addr,
                              static_cast<double>(age_ns) / 1e9));
  if (r.cluster.workers != 0)
    lines.push_back(fmt::format("  workers: {} ({} paused) {}\n", r.cluster.workers, r.cluster.paused_workers,
                                summary::format_memory(r.cluster.memory_bytes, r.cluster.memory_limit)));
  lines.push_back(fmt::format("  tasks: waiting={} processing={} memory={} completed={}\n", r.tasks.waiting,
                              r.tasks.processing, r.tasks.memory, r.tasks_completed));
  if (!snapshot) {
    lines.push_back("state: no scheduler snapshot has been published yet\n");
  } else {
    const std::uint64_t taken = snapshot->taken_at_ns;
    lines.push_back(fmt::format("snapshot_age={:.3f}s\n", static_cast<double>(now_ns > taken ? now_ns - taken : 0) / 1e9));
    // One write per line of the published text, as for every other line.
    std::string_view text = snapshot->text;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      // The newline stays with its line, and a tail without one is taken whole: "a\nb" gives "a\n"
      // and "b".
      const std::size_t n = end == std::string_view::npos ? text.size() : end + 1;
      lines.emplace_back(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  lines.push_back("=== END STALL DUMP ===\n\n");
  last_dump_ns_ = now_ns;
  return lines;
}

}  // namespace zelkor::scheduler
