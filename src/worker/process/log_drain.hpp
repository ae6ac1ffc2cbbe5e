#pragma once
// Moves a worker's captured log records into the LogBuffer of its state
// every 10 ms. Logging threads only send on the capture queue; the drain
// holds the state lock only while it empties the queue.

#include <chrono>
#include <memory>

#include "core/observe/log_capture.hpp"
#include "runtime/async.hpp"
#include "worker/base/state_cell.hpp"

namespace zelkor::worker {

inline constexpr std::chrono::milliseconds kLogDrainPeriod{10};

// Moves everything waiting in `captured` into the state's LogBuffer, in
// arrival order, as one state step.
void drain_captured_logs(WorkerStateData& state, core::LogEntryReceiver& captured);

// Spawns the drain task on `ex` and returns at once. The task runs until its
// event loop is shut down.
void start_log_drain(runtime::Executor ex, std::shared_ptr<WorkerStateCell> state,
                     core::LogEntryReceiver captured);

}  // namespace zelkor::worker
