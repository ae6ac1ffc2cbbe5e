#pragma once
// The one seam through which tests and benchmarks write a scheduler state's
// tables directly. It is for states no input reaches: a report's fixture with
// chosen prefix, group and transfer figures, a benchmark's backlog of task
// stream events, and the validation tests that break an invariant on purpose.
// Everything else drives the state through its dispatch entry
// (core/scheduler/dispatch.hpp) and its named inputs, and reads it through
// SchedulerStateView. Server code never includes this header.

#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler::testing {

class TableSetup {
 public:
  static SchedulerTables& tables(SchedulerState& state) noexcept { return state; }
  static TaskState* task(SchedulerState& state, const SharedText& key) { return state.task(key); }
  static SchedWorkerState* worker(SchedulerState& state, const SharedText& address) { return state.worker(address); }
};

// The state's tables, writable, for setting up a test's or benchmark's state.
inline SchedulerTables& tables_for_setup(SchedulerState& state) noexcept { return TableSetup::tables(state); }
// A task's or a worker's record, writable (null when there is none).
inline TaskState* task_for_setup(SchedulerState& state, const SharedText& key) { return TableSetup::task(state, key); }
inline SchedWorkerState* worker_for_setup(SchedulerState& state, const SharedText& address) {
  return TableSetup::worker(state, address);
}

}  // namespace zelkor::core::scheduler::testing
