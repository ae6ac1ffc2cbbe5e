#pragma once
// The stall snapshot: a report of the scheduler state that the scheduler
// thread publishes at most every 5 s (when stall detection is configured) for
// the stall detector's thread, which never touches the state itself. Also the
// tick's liveness counters, which the snapshot reports.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/scheduler/state_view.hpp"

namespace zelkor::scheduler {

struct StallSnapshot {
  std::string text;
  std::uint64_t taken_at_ns = 0;  // wall clock, ns since the UNIX epoch
  bool has_work = false;
};

// Whether the state holds anything that should be making progress: tasks,
// queued tasks, pending transfers and their bytes, or any worker with work
// assigned, transfers incoming or transfer orders queued.
bool state_has_work(core::scheduler::SchedulerStateView state);

// Counters of the one-second tick tasks; written on the scheduler thread.
struct TickLiveness {
  std::atomic<std::uint64_t> tick_tasks_started{0};
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<std::uint64_t> last_tick_ns{0};  // now_ns; 0 = never
  std::atomic<std::uint64_t> tick_weak_exits{0};
  std::atomic<std::uint64_t> tick_tasks_ended{0};
};
TickLiveness& tick_liveness() noexcept;

// "scheduler_liveness: tick_tasks_started=… last_tick_age=0.250s\n" (age
// "never" before the first tick).
std::string tick_liveness_line(const TickLiveness& counters, std::uint64_t now_ns);

// Holds the latest snapshot. Publishing is paced by a compare-and-set on the
// time of the last publication, so two callers within one interval cannot
// both publish.
class StallSnapshotCell {
 public:
  static constexpr std::uint64_t kMinIntervalNs = 5'000'000'000;

  // Publishes a snapshot of `state` taken at `wall_ns` unless the last one
  // is less than kMinIntervalNs old; returns whether it did.
  bool maybe_publish(core::scheduler::SchedulerStateView state, std::uint64_t wall_ns);
  // A copy of the latest snapshot; the lock is held only for the copy.
  std::optional<StallSnapshot> latest() const;

 private:
  mutable std::mutex mutex_;
  std::optional<StallSnapshot> snapshot_;  // guarded by mutex_
  std::atomic<std::uint64_t> last_publish_ns_{0};
};

// The process's cell; it outlives every scheduler of the process.
StallSnapshotCell& stall_snapshot_cell() noexcept;

}  // namespace zelkor::scheduler
