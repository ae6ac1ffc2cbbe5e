#pragma once
// Placement: which worker a task goes to. A unit over the scheduler state's
// view: it reads the workers, the prefixes, the tuning and the pending
// transfers, costs each candidate (the inputs it would fetch, the spill the
// task would cause, the work already on it) and names the cheapest; and it
// says whether the root-ish gate lets a root-ish task through or queues it.
//
// It writes nothing in the state. What it keeps is its own: the scratch of
// one decision, the count of decisions (which turns the spread sample one
// worker on each time) and the memo of a closed gate. Putting the task where
// the unit says (its processing record, the ComputeTask, the transfer
// orders) is the state's business (SchedulerState::place_task).
//
// The state owns one, made over its own view, and lives no longer than it.
// Owned by the scheduler thread. Every pointer a decision works with points
// into a record: none lives past the decision, during which no record
// changes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/collections.hpp"
#include "core/base/types.hpp"
#include "core/scheduler/records.hpp"
#include "core/scheduler/state_view.hpp"

namespace zelkor::core::scheduler {

class Placement {
 public:
  explicit Placement(SchedulerStateView state) noexcept : s_(state) {}

  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  // ---- the decision
  // The cheapest worker with threads for ts: among those it is restricted
  // to, else among a rotating sample of the free workers and the holders of
  // its inputs. `deps`: ts's dependency records in order (null where a key
  // is not submitted). None when no candidate has a thread.
  std::optional<WorkerAddress> decide_worker(const TaskState& ts, std::span<const TaskState* const> deps);
  // Decisions made so far.
  std::uint64_t decisions() const noexcept { return decisions_; }
  // The bytes a task of the prefix is expected to produce: its tasks in
  // memory on average.
  std::int64_t expected_nbytes_of(std::uint32_t prefix) const;

  // ---- the root-ish gate
  // A task with no inputs, or whose only input is wide, or with many more
  // dependents than inputs: placed as workers have room, queued otherwise.
  static bool is_rootish(const TaskState& ts);
  // Root-ish tasks of the prefix a worker thread may hold.
  double slot_multiplier(std::uint32_t prefix) const;
  // The root-ish slots of w at multiplier m, before its load is taken off:
  // m per thread, shrunk by its projected memory against the gate's share of
  // its limit; without a limit, at most two per thread.
  double rootish_slots(const SchedWorkerState& w, double m) const;
  bool rootish_gate_has_slot(const TaskState& ts) const;
  // One change of the transition engine: the pass it belongs to (0 outside
  // the engine's loop) and the number of changes begun when it began.
  struct Change {
    std::uint64_t pass = 0;
    std::uint64_t number = 0;
  };
  // The gate for `change`: a run of root-ish tasks of one prefix meeting a
  // closed gate scans the workers once. A closed gate only queues its task
  // and nothing runs between two changes of a pass, so while each change is
  // the one right after the last that found it closed, it is still closed.
  bool rootish_gate_open(const TaskState& ts, Change change);
  // Forgets the closed gate (the tasks were dropped).
  void forget_gate() noexcept { gate_memo_ = {}; }

  // ---- costs
  struct DepCost {
    const TaskKey* key = nullptr;
    std::int64_t nbytes = 0;
    const WorkerAddress* processing_on = nullptr;
    bool capped = false;
    double cap = 0.0;
    double spread = 1.0;
  };
  struct AggregateCost {
    TextMap<std::int64_t> local_nbytes;
    TextMap<double> local_plain;
    TextMap<double> local_capped;
    std::int64_t total_nbytes = 0;
    double total_plain = 0.0;
    double total_capped = 0.0;
    std::int64_t release_nbytes = 0;
    std::vector<WorkerAddress> local_order;  // keys of local_nbytes in first-seen order
  };
  struct Cost {
    std::int64_t cost_us = 0;
    // Inputs the candidate would have to fetch first. A small input's
    // transfer time rounds to 0 us; this keeps its holder ahead in a tie.
    // Not counted for a task with many inputs (costed by the aggregate).
    std::uint64_t fetches = 0;
    std::int64_t managed_bytes = 0;
  };
  void build_dep_costs(const TaskState& ts, std::vector<DepCost>& out) const;
  void build_dep_costs(std::span<const TaskState* const> deps, std::vector<DepCost>& out) const;
  AggregateCost build_aggregate_cost(const TaskState& ts) const;
  Cost worker_objective(std::size_t ndeps, const SchedWorkerState& w, const std::vector<DepCost>& recs,
                        std::int64_t expected_nbytes, std::int64_t release_nbytes) const;
  Cost worker_objective_aggregate(const SchedWorkerState& w, const AggregateCost& agg,
                                  std::int64_t expected_nbytes) const;
  Cost objective_tail(const SchedWorkerState& w, std::int64_t transfer_nbytes, bool transfer_pending,
                      std::int64_t expected_nbytes, std::int64_t release_nbytes, double transfer_seconds) const;
  // Up to four workers from position `counter` on: free ones, else busy ones
  // with a usable thread, else any with threads.
  void push_spread_sample(std::uint64_t counter, std::vector<const SchedWorkerState*>& out) const;
  static std::int64_t projected_memory(const SchedWorkerState& w) noexcept;
  static double network_speed(const SchedWorkerState& w) noexcept;
  static double unspill_speed(const SchedWorkerState& w) noexcept;
  static double spill_speed(const SchedWorkerState& w) noexcept;

 private:
  SchedulerStateView s_;
  // Scratch of decide_worker, kept between decisions: one is made for most
  // placements.
  std::vector<DepCost> dep_cost_scratch_;
  std::vector<const SchedWorkerState*> candidate_scratch_;
  std::uint64_t decisions_ = 0;
  // The root-ish gate found closed for a prefix by this change.
  struct GateMemo {
    std::uint64_t pass = 0;
    std::uint64_t change = 0;
    std::uint32_t prefix = UINT32_MAX;
  };
  GateMemo gate_memo_;
};

}  // namespace zelkor::core::scheduler
