#pragma once
// The one seam through which tests and benchmarks write a scheduler state's
// tables directly, or call an operation below the dispatch entry. It is for
// states no input reaches: a report's fixture with chosen prefix, group and
// transfer figures, a benchmark's backlog of task stream events, the
// validation tests that break an invariant on purpose, and the unit tests of
// the transition engine, the queues and the transfer book.
// Everything else drives the state through its dispatch entry
// (core/scheduler/dispatch.hpp) and its named inputs, and reads it through
// SchedulerStateView. Server code never includes this header.

#include <cstdint>
#include <utility>

#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler::testing {

class TableSetup {
 public:
  static SchedulerTables& tables(SchedulerState& state) noexcept { return state; }
  // The transfer book's tables, writable.
  struct TransferTablesForSetup {
    TransferMap<PendingTransfer>& pending_transfers;
    TransferMap<std::uint64_t>& pending_transfer_leases;
    std::int64_t& pending_transfer_bytes;
  };
  static TransferTablesForSetup transfers(SchedulerState& state) noexcept {
    TransferTables& t = state.transfers;
    return {t.pending_, t.leases_, t.pending_bytes_};
  }
  static TaskState* task(SchedulerState& state, const SharedText& key) { return state.task(key); }
  static SchedWorkerState* worker(SchedulerState& state, const SharedText& address) { return state.worker(address); }

  // Operations below the dispatch entry that the unit tests of the
  // transition engine, the queues and the transfer book drive directly.
  using ListStarts = SchedulerState::ListStarts;
  static void set_time(SchedulerState& state, Time t) noexcept { state.set_time(t); }
  template <class E>
  static void log_event(SchedulerState& state, E&& event) {
    state.log_event(std::forward<E>(event));
  }
  template <class... A>
  static decltype(auto) transitions(SchedulerState& state, A&&... a) {
    return state.transitions(std::forward<A>(a)...);
  }
  static Recommendations reused_recommendations(SchedulerState& state) { return state.reused_recommendations(); }
  template <class... A>
  static void set_task_state(SchedulerState& state, A&&... a) {
    state.set_task_state(std::forward<A>(a)...);
  }
  static std::uint32_t get_or_create_prefix(SchedulerState& state, const TaskKey& key) {
    return state.get_or_create_prefix(key);
  }
  static void set_active_client_phase(SchedulerState& state, const ClientId& client, ActiveClientPhase phase) {
    state.set_active_client_phase(client, std::move(phase));
  }
  template <class... A>
  static MessageMaps remove_worker(SchedulerState& state, A&&... a) {
    return state.remove_worker(std::forward<A>(a)...);
  }
  static ClientMessages complete_restarts_no_longer_waiting_on(SchedulerState& state, const WorkerAddress& worker) {
    return state.complete_restarts_no_longer_waiting_on(worker);
  }
  template <class... A>
  static void forget_task(SchedulerState& state, A&&... a) {
    state.forget_task(std::forward<A>(a)...);
  }
  template <class... A>
  static void maybe_release_queued(SchedulerState& state, A&&... a) {
    state.maybe_release_queued(std::forward<A>(a)...);
  }
  template <class... A>
  static void pull_for_worker(SchedulerState& state, A&&... a) {
    state.pull_for_worker(std::forward<A>(a)...);
  }
  template <class... A>
  static void process_speculative_release(SchedulerState& state, A&&... a) {
    state.process_speculative_release(std::forward<A>(a)...);
  }
  template <class... A>
  static void issue_or_defer_send(SchedulerState& state, A&&... a) {
    state.issue_or_defer_send(std::forward<A>(a)...);
  }
  template <class... A>
  static void batch_send_data(const SchedulerState& state, A&&... a) {
    state.batch_send_data(std::forward<A>(a)...);
  }
  template <class... A>
  static void drop_pending_transfer(SchedulerState& state, A&&... a) {
    state.drop_pending_transfer(std::forward<A>(a)...);
  }
  static void drain_outbound(SchedulerState& state, const WorkerAddress& dest, WorkerMessages& out) {
    state.drain_outbound(dest, out);
  }
  static bool transfer_gate_closed(const SchedulerState& state, const SchedWorkerState& dest, std::int64_t nbytes) {
    return state.transfer_gate_closed(dest, nbytes);
  }
};

// The state's tables, writable, for setting up a test's or benchmark's state.
inline SchedulerTables& tables_for_setup(SchedulerState& state) noexcept { return TableSetup::tables(state); }
// The transfer book's orders, leases and bytes in flight, writable: only the
// book changes them otherwise.
inline TableSetup::TransferTablesForSetup transfers_for_setup(SchedulerState& state) noexcept {
  return TableSetup::transfers(state);
}
// A task's or a worker's record, writable (null when there is none).
inline TaskState* task_for_setup(SchedulerState& state, const SharedText& key) { return TableSetup::task(state, key); }
inline SchedWorkerState* worker_for_setup(SchedulerState& state, const SharedText& address) {
  return TableSetup::worker(state, address);
}

}  // namespace zelkor::core::scheduler::testing
