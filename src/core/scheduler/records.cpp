/*
 * Copies out a task's input keys and runs, both in dependency order so that they pair up by index,
 * and keeps a worker's load and heartbeat figures.
 */
#include "core/scheduler/records.hpp"

#include <algorithm>

namespace zelkor::core::scheduler {

std::vector<TaskKey> dependency_keys(const TaskState& ts) {
  std::vector<TaskKey> out;
  out.reserve(ts.dependencies.size());
  for (const TaskState* d : ts.dependencies) out.push_back(d->key);
  return out;
}

std::vector<std::uint64_t> dependency_runs(const TaskState& ts) {
  std::vector<std::uint64_t> out;
  out.reserve(ts.dependencies.size());
  for (const TaskState* d : ts.dependencies) out.push_back(d->run);
  return out;
}

std::uint64_t SchedWorkerState::runnable_count() const noexcept {
  const std::uint64_t n = processing.size();
  // Takes the larger count, not the sum: 5 processing, 2 unrunnable and 3 waiting give 2.
  const std::uint64_t blocked = std::max(processing_unrunnable, waiting_count());
  return n > blocked ? n - blocked : 0;
}

void SchedWorkerState::update_heartbeat(WorkerMetrics m, std::uint64_t mono_ns) {
  last_seen_ns = mono_ns;
  // Read before m is moved from below.
  bytes_sent = m.bytes_sent;
  bytes_received = m.bytes_received;
  metrics = std::move(m);
}

}  // namespace zelkor::core::scheduler
