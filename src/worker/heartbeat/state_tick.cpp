/*
 * Applies one set of memory readings to the worker state and reports what follows. The readings
 * are stored before the pause state is updated, and the flags are worked out last, so they
 * describe the state after any ready tasks were started.
 */
#include "worker/heartbeat/state_tick.hpp"

#include "core/observe/log.hpp"

namespace zelkor::worker::heartbeat {

bool io_check_kick(const WorkerStateData& state) { return state.spill_condition() || state.paused; }

bool is_idle(const WorkerStateData& state) {
  return state.ready.empty() && state.executing.empty() && state.waiting.empty() && state.waiting_on_disk.empty();
}

bool io_in_flight(const WorkerStateData& state) {
  return !state.spilling.empty() || !state.unspilling.empty() || !state.receiving_to_disk.empty();
}

StateTick apply_memory_readings(WorkerStateData& state, std::uint64_t rss_bytes,
                                const std::optional<CgroupReading>& cgroup, std::uint64_t now_ns) {
  state.process_memory_bytes = rss_bytes;
  // Without a reading the earlier control group figures stay in place.
  if (cgroup) {
    state.cgroup_current_bytes = cgroup->current_bytes;
    state.cgroup_nonreclaimable_bytes = cgroup->nonreclaimable_bytes;
    state.cgroup_memory_max = cgroup->limit_bytes;
  }
  StateTick tick;
  // Both conditions are needed: when the worker is still paused after the update, no task may
  // start.
  if (state.update_pause_state(now_ns) && !state.paused) {
    tick.resumed = state.maybe_start_executing(now_ns);
    if (!tick.resumed.empty()) {
      ZLOG_DEBUG("memory", "Heartbeat resumed worker; starting {} ready task(s)", tick.resumed.size());
    }
  }
  tick.pressure = io_check_kick(state);
  tick.idle = is_idle(state);
  tick.io_active = io_in_flight(state);
  return tick;
}

}  // namespace zelkor::worker::heartbeat
