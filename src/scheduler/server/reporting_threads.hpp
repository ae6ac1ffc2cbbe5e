#pragma once
// The scheduler's reporting threads: the periodic run summary, the stall
// detector and the metrics span emitter. They start once per process, when
// the first scheduler binds, and run detached until the process ends; they
// read only process-wide counters and the published stall snapshot, never
// the scheduler state.

#include <optional>
#include <string>

#include "scheduler/summary/summary_settings.hpp"

namespace zelkor::scheduler {

// Starts the threads with `settings`, printing their warnings; only the
// first call in a process does anything (a concurrent caller waits for it),
// later ones return its outcome. Returns an error text when a thread could
// not be started.
std::optional<std::string> start_reporting_threads_once(const summary::SummarySettings& settings);

}  // namespace zelkor::scheduler
