#include "core/observe/scheduler_perf.hpp"

namespace zelkor::core::scheduler {

std::atomic<std::uint64_t> LAST_PROGRESS_NS{0};
std::atomic<std::uint64_t> FIRST_PROGRESS_NS{0};

SchedulerPerf& scheduler_perf() noexcept {
  static SchedulerPerf perf;
  return perf;
}

void SchedulerPerf::reset() noexcept {
  for (TimedCounter* t : {&transition_total, &transition_released_waiting, &transition_waiting_processing,
                          &transition_processing_memory, &decisions, &handle_update_graph, &handle_task_finished}) {
    t->reset();
  }
  for (std::atomic<std::uint64_t>* c :
       {&cost_evaluations, &cost_deps_scanned, &rootish_workers_scanned, &speculate_calls,
        &speculate_dependents_scanned, &speculative_placements, &tasks_submitted, &tasks_completed, &tasks_failed,
        &messages_sent_to_workers, &messages_sent_to_clients, &failed_transfer_keys, &messages_received,
        &batches_received, &wire_sends_to_workers, &wire_sends_to_clients, &wire_recv_from_workers,
        &wire_recv_from_clients}) {
    reset_counter(*c);
  }
}

}  // namespace zelkor::core::scheduler
