#include "core/observe/perf_counters.hpp"

namespace zelkor::core {

void WorkerPerf::reset() noexcept {
  for (TimedCounter* t : {&task_execute, &exec_acquire_gil, &exec_import_pickle, &exec_deserialize,
                          &exec_deser_func, &exec_deser_args, &exec_resolve_deps, &exec_call,
                          &exec_serialize_result}) {
    t->reset();
  }
  for (std::atomic<std::uint64_t>* c : {&tasks_executed, &tasks_failed, &messages_sent, &messages_received,
                                        &wire_sends_to_scheduler, &wire_recv_from_scheduler,
                                        &wire_batches_recv_from_scheduler}) {
    reset_counter(*c);
  }
}

void PythonPerf::reset() noexcept {
  for (TimedCounter* t : {&submit_total, &cloudpickle_dumps, &cloudpickle_loads, &future_result_wait}) t->reset();
  for (std::atomic<std::uint64_t>* c : {&submits, &func_cache_hits, &func_cache_misses, &wire_sends_to_scheduler,
                                        &wire_recv_from_scheduler}) {
    reset_counter(*c);
  }
}

WorkerPerf& worker_perf() noexcept {
  static WorkerPerf perf;
  return perf;
}

PythonPerf& python_perf() noexcept {
  static PythonPerf perf;
  return perf;
}

}  // namespace zelkor::core
