/*
 * Builds the stall report from the scheduler state and passes it to other threads through a
 * mutex-guarded cell. maybe_publish() first claims the interval through last_publish_ns_, then
 * joins the state report with the tick and inbound liveness lines, and finally stores the result
 * under the lock. latest() copies what was stored last, so a reader needs no access to the state.
 */
#include "scheduler/stall/stall_snapshot.hpp"

#include <fmt/format.h>

#include "comm/server/liveness.hpp"
#include "core/base/clock.hpp"
#include "core/scheduler/reports.hpp"

namespace zelkor::scheduler {

namespace cs = core::scheduler;

bool state_has_work(cs::SchedulerStateView state) {
  if (state.tasks().size() != 0 || state.queued().size() != 0 || !state.pending_transfers().empty() ||
      state.pending_transfer_bytes() > 0)
    return true;
  for (std::size_t i = 0; i < state.workers().size(); ++i) {
    const cs::SchedWorkerState& w = state.workers().at(i);
    // One busy worker is enough to answer, so the scan stops at the first.
    if (!w.processing.empty() || w.incoming_bytes > 0 || w.incoming_count != 0 || !w.outbound.empty()) return true;
  }
  return false;
}

TickLiveness& tick_liveness() noexcept {
  static TickLiveness counters;
  return counters;
}

std::string tick_liveness_line(const TickLiveness& c, std::uint64_t now_ns) {
  // Each counter is loaded on its own, so the figures of one line may straddle a tick.
  auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  const std::uint64_t last = get(c.last_tick_ns);
  const std::string age =
      last == 0 ? std::string("never") : fmt::format("{:.3f}s", static_cast<double>(now_ns > last ? now_ns - last : 0) / 1e9);
  return fmt::format(
      "scheduler_liveness: tick_tasks_started={} tick_tasks_ended={} ticks={} tick_weak_exits={} last_tick_age={}\n",
      get(c.tick_tasks_started), get(c.tick_tasks_ended), get(c.ticks), get(c.tick_weak_exits), age);
}

bool StallSnapshotCell::maybe_publish(cs::SchedulerStateView state, std::uint64_t wall_ns) {
  std::uint64_t last = last_publish_ns_.load(std::memory_order_acquire);
  // With the last publication at 10 s, a call at 14 s is refused and one at 15 s goes on. A wall
  // clock that stepped back counts as 0 elapsed and is refused too.
  if ((wall_ns > last ? wall_ns - last : 0) < kMinIntervalNs) return false;
  // Claims the interval before the text is built: of two callers that read the same last value,
  // one wins and the other returns without formatting anything.
  if (!last_publish_ns_.compare_exchange_strong(last, wall_ns, std::memory_order_acq_rel)) return false;
  const std::uint64_t now = core::now_ns();
  StallSnapshot snap{cs::stall_snapshot(state) + tick_liveness_line(tick_liveness(), now) +
                         comm::server::inbound_liveness_line(comm::server::inbound_liveness(), now),
                     wall_ns, state_has_work(state)};
  // Taken only after the text is complete, so latest() waits for no more than a move.
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(snap);
  return true;
}

std::optional<StallSnapshot> StallSnapshotCell::latest() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

StallSnapshotCell& stall_snapshot_cell() noexcept {
  static StallSnapshotCell cell;
  return cell;
}

}  // namespace zelkor::scheduler
