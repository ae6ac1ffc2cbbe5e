#pragma once
// What the heartbeat reads off the worker state for its allocator trim
// policy, under the state lock. Reads only: the heartbeat's memory figures
// reach the state as a driver input like every other change.

#include "core/worker/state.hpp"

namespace zelkor::worker::heartbeat {

using core::worker::WorkerStateView;

// No task ready, executing, waiting, or waiting for a value on disk.
bool is_idle(WorkerStateView state);
// A spill, unspill or receive straight to disk is in flight.
bool io_in_flight(WorkerStateView state);

}  // namespace zelkor::worker::heartbeat
