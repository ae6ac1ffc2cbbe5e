#pragma once
// StateValidator: the scheduler state's invariant checks, a unit of their own
// over the state's read-only view. They read the tables and change nothing;
// each returns the first broken invariant it finds, with its evidence, or
// nothing. The state runs them after its operations when validation is on
// (SchedulerState::validate_if_enabled); the state queries, the stall
// snapshot, the simulator and the tests reach them through
// try_validate_state(view).
//
// What holds: each task's links, holders and placement agree with its state;
// the workers' has_what and processing sets and the clients' wants_what agree
// with the tasks; the prefix and group state counts and the per-prefix
// dependent counts agree with a scan of the tasks; every placeholder stands
// for a missing key and is linked only from its dependents; the queued set
// and the prefix queues hold exactly the Queued tasks.

#include <optional>

#include "core/scheduler/records.hpp"
#include "core/scheduler/state_view.hpp"
#include "core/scheduler/validation.hpp"

namespace zelkor::core::scheduler {

class StateValidator {
 public:
  explicit StateValidator(SchedulerStateView state) noexcept : s_(state) {}

  // Every invariant above, the tasks first.
  std::optional<ValidationError> check_all() const;
  std::optional<ValidationError> check_task(const TaskState& ts) const;
  std::optional<ValidationError> check_placeholders() const;
  std::optional<ValidationError> check_queued_prefix_index() const;
  // Whether a linked record still stands for its task (or its missing key).
  bool links_to_current(const TaskState* t) const;

 private:
  // The invariants of one state, each.
  std::optional<ValidationError> check_released(const TaskState& ts) const;
  std::optional<ValidationError> check_waiting(const TaskState& ts) const;
  std::optional<ValidationError> check_queued(const TaskState& ts) const;
  std::optional<ValidationError> check_no_worker(const TaskState& ts) const;
  std::optional<ValidationError> check_processing(const TaskState& ts) const;
  std::optional<ValidationError> check_memory(const TaskState& ts) const;
  // Each dependency of a task ready to run is in memory; else `message`.
  std::optional<ValidationError> deps_in_memory(const TaskState& ts, const char* message) const;
  // Each client that desires the result has a data request; else `message`.
  std::optional<ValidationError> desires_requested(const TaskState& ts, const char* message) const;
  // Whatever the state: the links are current and run both ways.
  std::optional<ValidationError> check_links(const TaskState& ts) const;

  SchedulerStateView s_;
};

// The first broken invariant of the state, or nothing.
inline std::optional<ValidationError> try_validate_state(SchedulerStateView state) {
  return StateValidator(state).check_all();
}

}  // namespace zelkor::core::scheduler
