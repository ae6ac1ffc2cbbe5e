/*
 * Sums worker metrics, pending transfers and per-prefix task counts into cluster totals and keeps
 * the latest ones in process-wide atomics. The compute and count functions turn a state view into
 * plain values, and the store and load functions copy those to and from g_aggregate and
 * g_task_totals. update_aggregate_metrics() runs both halves in one call.
 */
#include "scheduler/summary/aggregate_metrics.hpp"

#include <limits>

#include "core/base/arith.hpp"

namespace zelkor::scheduler {

namespace cs = core::scheduler;

namespace {

AggregateValues<std::atomic<std::uint64_t>> g_aggregate;
TaskTotalValues<std::atomic<std::uint64_t>> g_task_totals;

// A byte count that reads as negative when signed is a corrupt report, not
// an enormous one.
std::uint64_t signed_or_zero(std::uint64_t v) noexcept {
  // The largest signed value passes unchanged, while 2^63 and above become 0, so a report of -1
  // adds nothing to a sum.
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : v;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  // Overflow is pinned to the maximum instead of wrapping: 2^40 times 2^30 gives the largest u64,
  // where plain multiplication would give 0.
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t state_count(const cs::StateCounts& counts, core::SchedulerTaskState s) {
  // The enum value is the index, so StateCounts has to be laid out in the order of
  // SchedulerTaskState.
  return counts[static_cast<std::size_t>(s)];
}

}  // namespace

AggregateFigures compute_aggregate_figures(cs::SchedulerStateView state) {
  // Starts from zeros on each call, so a worker no longer in the state drops out of the sums and a
  // total can shrink between calls.
  AggregateFigures f;
  f.workers = state.workers().size();
  for (std::size_t i = 0; i < state.workers().size(); ++i) {
    const cs::SchedWorkerState& w = state.workers().at(i);
    const core::WorkerMetrics& m = w.metrics;
    f.paused_workers += m.paused ? 1 : 0;
    f.spill_count += m.spill_count;
    f.cumulative_spill_bytes += m.cumulative_spill_bytes;
    f.unspill_count += m.unspill_count;
    f.unspill_bytes += m.unspill_bytes;
    f.spill_write_ns += m.spill_write_ns;
    f.spill_fsync_ns += m.spill_fsync_ns;
    f.unspill_read_ns += m.unspill_read_ns;
    f.exec_call_ns += m.exec_call_ns;
    f.nthreads += w.nthreads;
    // Screened per worker before adding, because a single corrupt count would otherwise distort
    // the whole sum.
    f.bytes_sent += signed_or_zero(m.bytes_sent);
    f.bytes_received += signed_or_zero(m.bytes_received);
    f.send_count += m.send_count;
    f.send_ns += m.send_ns;
    f.memory_bytes += m.memory_bytes;
    // A worker without a limit adds 0, so the total covers only the workers that have one.
    f.memory_limit += w.memory_limit.value_or(0);
  }
  f.pending_transfers = state.pending_transfers().size();
  // Bytes are counted once per copy, and at least once: 100 bytes with 3 copies add 300, and with
  // 0 copies still add 100.
  for (const auto& [_, pt] : state.pending_transfers())
    f.total_pending_bytes = cs::sat_add(f.total_pending_bytes, sat_mul(cs::as_u64(pt.nbytes), std::max<std::uint64_t>(pt.copies, 1)));
  return f;
}

TaskTotals count_task_totals(cs::SchedulerStateView state) {
  using S = core::SchedulerTaskState;
  TaskTotals t;
  // Adds up counters each prefix already holds, so the cost grows with the number of prefixes and
  // not of tasks. States other than these four are left out.
  for (const cs::PrefixRecord& p : state.prefixes()) {
    t.waiting += state_count(p.state_counts, S::Waiting);
    t.processing += state_count(p.state_counts, S::Processing);
    t.memory += state_count(p.state_counts, S::Memory);
    t.erred += state_count(p.state_counts, S::Erred);
  }
  return t;
}

void store_aggregate_figures(const AggregateFigures& figures) noexcept {
  // The copy covers just the fields zip lists: a new figure left out there would be computed but
  // never reach g_aggregate.
  AggregateFigures::zip(g_aggregate, figures,
                        [](std::atomic<std::uint64_t>& to, std::uint64_t v) { to.store(v, std::memory_order_relaxed); });
}

AggregateFigures load_aggregate_figures() noexcept {
  AggregateFigures out;
  AggregateFigures::zip(out, g_aggregate,
                        [](std::uint64_t& to, const std::atomic<std::uint64_t>& v) { to = v.load(std::memory_order_relaxed); });
  return out;
}

void store_task_totals(const TaskTotals& t) noexcept {
  // These fields have no zip, so a new total needs a line here and in load_task_totals().
  g_task_totals.waiting.store(t.waiting, std::memory_order_relaxed);
  g_task_totals.processing.store(t.processing, std::memory_order_relaxed);
  g_task_totals.memory.store(t.memory, std::memory_order_relaxed);
  g_task_totals.erred.store(t.erred, std::memory_order_relaxed);
}

TaskTotals load_task_totals() noexcept {
  // Initialised by position, so the order must match the fields of TaskTotalValues.
  return TaskTotals{g_task_totals.waiting.load(std::memory_order_relaxed),
                    g_task_totals.processing.load(std::memory_order_relaxed),
                    g_task_totals.memory.load(std::memory_order_relaxed),
                    g_task_totals.erred.load(std::memory_order_relaxed)};
}

void update_aggregate_metrics(cs::SchedulerStateView state) {
  // The two sets are stored one after the other, so a reader in between can see new figures beside
  // old task totals.
  store_aggregate_figures(compute_aggregate_figures(state));
  store_task_totals(count_task_totals(state));
}

}  // namespace zelkor::scheduler
