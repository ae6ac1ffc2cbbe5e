/*
 * Makes the periodic summary by comparing the current readings with those kept from the last
 * block. Growth in the counters, divided by the time since that block, gives rates and
 * percentages, while gauges such as waiting tasks are printed as they stand. Each line has its own
 * condition, so quiet areas drop out, and the kept readings are replaced once all lines are built.
 */
#include "scheduler/summary/run_summary.hpp"

#include <fmt/format.h>

#include <cmath>

#include "scheduler/summary/summary_text.hpp"

namespace zelkor::scheduler {

namespace {

// A figure that went down between two readings would wrap to a huge unsigned number; here 5 after
// 8 gives 0.
std::uint64_t delta(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

// part / spread × 100, a spread of 0 counting as 1.
double percent_of_spread(std::uint64_t part, std::uint64_t spread) {
  return static_cast<double>(part) / static_cast<double>(spread == 0 ? 1 : spread) * 100.0;
}

double ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

// Both times begin at the thread's start, so the first block's rates cover the time since then and
// work done earlier is left out of its differences.
RunSummary::RunSummary(const SummaryReadings& start, std::uint64_t start_mono_ns)
    : previous_(start), start_mono_ns_(start_mono_ns), last_block_mono_ns_(start_mono_ns) {}

std::vector<std::string> RunSummary::block(const SummaryReadings& r, std::uint64_t now_mono_ns, std::string_view addr) {
  std::vector<std::string> lines;
  const SummaryReadings& p = previous_;
  // Leaving here keeps the old readings and time. After a block at 5 s and idle calls until one at
  // 20 s, d is 15 and the rates are averaged over those 15 s.
  if (r.tasks_completed == p.tasks_completed && r.failed_transfer_keys == p.failed_transfer_keys) return lines;

  const std::uint64_t d_ns = delta(now_mono_ns, last_block_mono_ns_);
  const double d = static_cast<double>(d_ns) / 1e9;
  const double elapsed = static_cast<double>(delta(now_mono_ns, start_mono_ns_)) / 1e9;
  const AggregateFigures& c = r.cluster;
  const AggregateFigures& pc = p.cluster;

  lines.push_back(fmt::format("=== Zelkor Summary [{}] @ {:.0f}s ===\n", addr, elapsed));
  if (c.workers != 0)
    lines.push_back(fmt::format("  cluster: workers={} {}\n", c.workers, summary::format_memory(c.memory_bytes, c.memory_limit)));

  const std::uint64_t disk_write = c.spill_write_ns + c.spill_fsync_ns;
  const std::uint64_t prev_disk_write = pc.spill_write_ns + pc.spill_fsync_ns;
  // Execution time adds up over threads, so it is measured against the time all threads had: 20 s
  // of calls in a 10 s interval with 4 threads is 20 / 40, or 50%. Disk time is spread over
  // workers instead.
  const double exec = percent_of_spread(delta(c.exec_call_ns, pc.exec_call_ns), summary::spread_ns(d_ns, c.nthreads));
  const double read = percent_of_spread(delta(c.unspill_read_ns, pc.unspill_read_ns), summary::spread_ns(d_ns, c.workers));
  const double write = percent_of_spread(delta(disk_write, prev_disk_write), summary::spread_ns(d_ns, c.workers));
  // The threshold is in percent, so 0.1 means a thousandth of the available time. Reads and writes
  // count together, and all three figures print once either test passes.
  if (exec > 0.1 || read + write > 0.1)
    lines.push_back(fmt::format("  time:    exec={:.0f}% disk-read={:.0f}% disk-write={:.0f}%\n", exec, read, write));

  const BusyTotals& b = r.busy;
  const BusyTotals& pb = p.busy;
  // The two busy shares are taken of the plain interval, not of a spread across workers. The
  // figures in parentheses are milliseconds spent within the same interval.
  if (b.busy > pb.busy || b.sender_busy > pb.sender_busy) {
    lines.push_back(fmt::format(
        "  sched:   busy={:.1f}% sender={:.1f}% (finished={:.0f}ms graph={:.0f}ms transitions={:.0f}ms place={:.0f}ms "
        "metrics={:.0f}ms heartbeat={:.0f}ms telemetry={:.0f}ms release={:.0f}ms query={:.0f}ms observe={:.0f}ms "
        "other={:.0f}ms queue={:.0f}ms dash={:.0f}ms)\n",
        percent_of_spread(delta(b.busy, pb.busy), d_ns), percent_of_spread(delta(b.sender_busy, pb.sender_busy), d_ns),
        ms(delta(b.finished, pb.finished)), ms(delta(b.graph, pb.graph)), ms(delta(b.transitions, pb.transitions)),
        ms(delta(b.place, pb.place)), ms(delta(b.metrics, pb.metrics)), ms(delta(b.heartbeat, pb.heartbeat)),
        ms(delta(b.client_telemetry, pb.client_telemetry)), ms(delta(b.release, pb.release)),
        ms(delta(b.query, pb.query)), ms(delta(b.observability, pb.observability)), ms(delta(b.other, pb.other)),
        ms(delta(b.queue_outbound, pb.queue_outbound)), ms(delta(b.dashboard_update, pb.dashboard_update))));
  }

  const TaskTotals& t = r.tasks;
  // tasks_completed is a running total, so after the first completion this line is in every block,
  // even with no task left.
  if (t.waiting != 0 || t.processing != 0 || t.memory != 0 || r.tasks_completed != 0) {
    // Halves round away from zero; no time passed reports no rate.
    const double rate = d > 0 ? std::round(static_cast<double>(delta(r.tasks_completed, p.tasks_completed)) / d) : 0.0;
    lines.push_back(fmt::format("  tasks:   {:.0f}/s waiting={} processing={} memory={} finished={}\n", rate, t.waiting,
                                t.processing, t.memory, r.tasks_completed));
  }

  // Failures go in both as growth and as a total, because the line shows new failures apart from
  // old ones.
  if (auto net = summary::format_network_line(
          delta(c.bytes_sent, pc.bytes_sent), delta(c.send_ns, pc.send_ns), delta(c.send_count, pc.send_count), d_ns,
          c.workers, c.pending_transfers, c.total_pending_bytes,
          delta(r.failed_transfer_keys, p.failed_transfer_keys), r.failed_transfer_keys))
    lines.push_back("  network: " + *net + "\n");
  if (auto disk = summary::format_disk_line(
          delta(c.cumulative_spill_bytes, pc.cumulative_spill_bytes), delta(disk_write, prev_disk_write),
          delta(c.spill_count, pc.spill_count), delta(c.unspill_bytes, pc.unspill_bytes),
          delta(c.unspill_read_ns, pc.unspill_read_ns), delta(c.unspill_count, pc.unspill_count), d_ns, c.workers))
    lines.push_back("  disk:    " + *disk + "\n");

  if (c.paused_workers != 0) {
    std::string memory;
    if (c.memory_limit != 0)
      memory = fmt::format(" ({:.0f}% memory)", summary::memory_percent(c.memory_bytes, c.memory_limit));
    lines.push_back(fmt::format("  paused:  {}/{} workers{}\n", c.paused_workers, c.workers, memory));
  }
  // The number of erred tasks in this reading, not the growth since the last block.
  if (t.erred != 0) lines.push_back(fmt::format("  errors:  {} tasks failed\n", t.erred));

  // Has to come after the last line is built: p, pc and pb refer into previous_, so assigning
  // earlier would turn every later difference into 0.
  previous_ = r;
  last_block_mono_ns_ = now_mono_ns;
  return lines;
}

}  // namespace zelkor::scheduler
