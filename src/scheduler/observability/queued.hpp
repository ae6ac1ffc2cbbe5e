#pragma once
// /api/queued: the root-ish tasks waiting for a worker with room, lowest
// priority first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/types.hpp"
#include "core/scheduler/state_view.hpp"

namespace zelkor::scheduler::observability {

struct QueuedTaskRow {
  std::string key;
  std::uint64_t n_dependencies = 0;
  std::uint64_t n_dependents = 0;
  std::optional<core::TaskPriority> priority;  // left out when absent
};

struct QueuedReport {
  std::uint64_t timestamp_ms = 0;
  std::uint64_t total = 0;
  std::uint64_t returned = 0;
  std::vector<QueuedTaskRow> tasks;
};

QueuedReport compute_queued_report(core::scheduler::SchedulerStateView state, std::uint64_t limit,
                                   std::uint64_t timestamp_ms);

std::string queued_json(const QueuedReport& report);

}  // namespace zelkor::scheduler::observability
