/*
 * Notices that the scheduler has run out of work and writes a short report of the run.
 * check_completion() recounts the tasks on each call and stops there while work remains. Otherwise
 * it refreshes the shared aggregates, fills CompletionFigures from them and from the perf
 * counters, and gives these to completion_report(), which only formats text.
 */
#include "scheduler/summary/completion.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/env.hpp"
#include "core/scheduler/perf.hpp"
#include "scheduler/summary/busy_counters.hpp"
#include "scheduler/summary/listen_address.hpp"
#include "scheduler/summary/summary_settings.hpp"
#include "scheduler/summary/summary_text.hpp"

namespace zelkor::scheduler {

namespace {

std::uint64_t elapsed_since_run_start() {
  const std::uint64_t start = core::scheduler::FIRST_PROGRESS_NS.load(std::memory_order_relaxed);
  // A start of 0 means no progress was recorded; subtracting it would yield the whole time since
  // the epoch.
  if (start == 0) return 1;
  const std::uint64_t now = core::now_ns();
  // A wall clock set back behind the start gives 0 instead of a wrapped, enormous duration.
  return now > start ? now - start : 0;
}

}  // namespace

std::vector<std::string> completion_report(std::string_view address, const CompletionFigures& f) {
  const AggregateFigures& a = f.aggregate;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("=== Zelkor Complete [{}] ===\n", address));
  if (a.workers != 0)
    lines.push_back(fmt::format("  cluster: workers={} {}\n", a.workers, summary::format_memory(a.memory_bytes, a.memory_limit)));
  lines.push_back(fmt::format("  tasks:   memory={} finished={}\n", f.totals.memory, f.tasks_completed));
  // Totals since the start: the failed-transfer count stands for its own
  // growth too.
  if (auto line = summary::format_network_line(a.bytes_sent, a.send_ns, a.send_count, f.elapsed_ns, a.workers,
                                               a.pending_transfers, a.total_pending_bytes, f.failed_transfer_keys,
                                               f.failed_transfer_keys))
    lines.push_back(fmt::format("  network: {}\n", *line));
  // Write and fsync time are added into one spill duration, and the line is left out when the
  // formatter returns nothing.
  if (auto line = summary::format_disk_line(a.cumulative_spill_bytes, a.spill_write_ns + a.spill_fsync_ns,
                                            a.spill_count, a.unspill_bytes, a.unspill_read_ns, a.unspill_count,
                                            f.elapsed_ns, a.workers))
    lines.push_back(fmt::format("  disk:    {}\n", *line));
  if (f.totals.erred != 0) lines.push_back(fmt::format("  errors:  {} tasks failed\n", f.totals.erred));
  return lines;
}

void check_completion(core::scheduler::SchedulerStateView state) {
  TaskTotals totals;
  {
    // The timed block closes before the test for remaining work, so scheduler_metrics_ns gets the
    // count and the store, but not the aggregate refresh or the printing below.
    const auto start = std::chrono::steady_clock::now();
    totals = count_task_totals(state);
    store_task_totals(totals);
    server_busy().scheduler_metrics_ns.add_since(start);
  }
  // Tasks in memory or erred do not hold the report back: with 5 in memory, 1 erred and nothing
  // waiting, processing or queued, it goes ahead.
  if (totals.waiting != 0 || totals.processing != 0 || !state.queued().empty()) return;
  // Runs before the switch is looked at, so the shared figures are refreshed even when the report
  // is off.
  update_aggregate_metrics(state);
  // An unset variable leaves the report on; only a text that is_summary_off accepts suppresses it.
  if (auto raw = core::env_text("ZELKOR_SUMMARY"); raw && summary::is_summary_off(*raw)) return;
  CompletionFigures figures;
  // Reads back what update_aggregate_metrics() has just stored on this thread, so the figures
  // match the state being reported.
  figures.aggregate = load_aggregate_figures();
  figures.totals = load_task_totals();
  auto& perf = core::scheduler::scheduler_perf();
  figures.tasks_completed = perf.tasks_completed.load(std::memory_order_relaxed);
  figures.failed_transfer_keys = perf.failed_transfer_keys.load(std::memory_order_relaxed);
  figures.elapsed_ns = elapsed_since_run_start();
  summary::write_lines(completion_report(published_listen_address(), figures));
}

}  // namespace zelkor::scheduler
