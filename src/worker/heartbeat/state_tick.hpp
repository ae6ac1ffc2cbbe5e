#pragma once
// The heartbeat's step on the worker state, taken under the state lock once
// per tick: store the memory readings, update the pause state (resuming
// starts ready tasks), and tell whether memory calls for the I/O check and
// whether the worker is idle or busy with disk input and output.

#include <cstdint>
#include <optional>

#include "core/worker/instructions.hpp"
#include "core/worker/state.hpp"
#include "worker/heartbeat/cgroup.hpp"

namespace zelkor::worker::heartbeat {

using core::worker::WorkerStateData;

// Managed memory above the spill trigger (with a limit), or the worker
// paused (with or without one): the I/O check should look for spills.
bool io_check_kick(const WorkerStateData& state);

// No task ready, executing, waiting, or waiting for a value on disk.
bool is_idle(const WorkerStateData& state);
// A spill, unspill or receive straight to disk is in flight.
bool io_in_flight(const WorkerStateData& state);

struct StateTick {
  bool pressure = false;  // io_check_kick after the readings
  bool idle = false;
  bool io_active = false;
  // Executions started because the worker resumed; carried out after the
  // lock is released.
  core::worker::Instructions resumed;
};

// `now_ns`: the wall clock, for the pause bookkeeping.
StateTick apply_memory_readings(WorkerStateData& state, std::uint64_t rss_bytes,
                                const std::optional<CgroupReading>& cgroup, std::uint64_t now_ns);

}  // namespace zelkor::worker::heartbeat
