#pragma once
// The worker's SIGTERM loop: one of the loops a network worker races. While
// it runs, SIGTERM no longer ends the process by itself but wakes this loop,
// which copies the worker's figures, tries for up to 50 ms to take the state
// lock (never queueing for it), writes the full or the minimal termination
// dump and raises SIGTERM again with its default action.
//
// When the race ends through another loop first, the loop is dropped and
// SIGTERM gets back the disposition it had before; with several workers in
// one process, the disposition found by the first is restored when the last
// one's loop ends. An in-process worker's loop only waits: it never touches
// SIGTERM.
//
// Runs on the worker's event-loop thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <signal.h>

#include <boost/json/value.hpp>

#include "core/base/types.hpp"
#include "runtime/async.hpp"
#include "worker/death_dump/dump_contents.hpp"

namespace zelkor::worker {
class WorkerStateCell;
struct WorkerIoMetrics;
}  // namespace zelkor::worker

namespace zelkor::worker::death_dump {

// Never completes: the process ends on SIGTERM. Cancelling it (the race
// ended) restores SIGTERM's former disposition.
runtime::Async<void> sigterm_dump_loop(bool enabled, core::WorkerAddress address,
                                       std::shared_ptr<WorkerStateCell> state,
                                       std::shared_ptr<const WorkerIoMetrics> metrics);

// The process figures as this platform takes them, at the wall-clock `now`.
DumpSnapshot take_snapshot(std::uint64_t wall_now_ns);
DumpCounters take_counters(const WorkerIoMetrics& metrics);

// Tries the state lock every 1 ms for 50 ms: the full dump with it, the
// minimal one without. A cancelled wait ends the tries at once: a signal
// already received still gets its dump.
runtime::Async<boost::json::value> build_best_effort_dump(std::string_view address, WorkerStateCell& state,
                                                          const DumpSnapshot& snapshot,
                                                          const DumpCounters& counters);

// Takes the figures and writes the dump (on standard error and to its file).
runtime::Async<void> dump_now(std::string_view address, WorkerStateCell& state, const WorkerIoMetrics& metrics);

// SIGTERM's disposition held for the worker loops that handle SIGTERM: the
// first hold reads and keeps the disposition, the last release puts it back.
// Release only after the handler of the loop has been removed.
class SigtermDispositionHold {
 public:
  SigtermDispositionHold();
  ~SigtermDispositionHold();
  SigtermDispositionHold(const SigtermDispositionHold&) = delete;
  SigtermDispositionHold& operator=(const SigtermDispositionHold&) = delete;
};

}  // namespace zelkor::worker::death_dump
