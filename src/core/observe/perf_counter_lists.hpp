#pragma once
// The one list of each process-wide counter set. The struct, its reset and
// the rows of the metrics report are all made from it, so a counter added
// here is zeroed and shown with no other change.
//
// T(name, shown, label, indent) declares a TimedCounter; C(name, shown,
// label) an event counter (std::atomic<std::uint64_t>). Timings are printed
// in list order, then events in list order. `shown` is one of
//   kHidden          kept for other readers, not in the report;
//   kPrinted         in the printed summary only;
//   kReported        in the named values only (events);
//   kBoth            printed and in the named values: "<name>_count" and
//                    "<name>_us" for a timing, "<name>" for an event;
//   kBothWithMs      a timing that also reads as "<name>_ms".
// `label` is the summary's text (nullptr when not printed); `indent` is
// the timing's column in the summary.

namespace zelkor::core {

enum class PerfShown { kHidden, kPrinted, kReported, kBoth, kBothWithMs };

}  // namespace zelkor::core

#define ZELKOR_SCHEDULER_PERF(T, C)                                                                                    \
  T(transition_total, kBothWithMs, "transitions:", 2)                                                                  \
  T(transition_released_waiting, kBoth, "released→waiting:", 4)                                                        \
  T(transition_waiting_processing, kBoth, "waiting→processing:", 4)                                                    \
  T(transition_processing_memory, kBoth, "processing→memory:", 4)                                                      \
  T(handle_update_graph, kBothWithMs, "handle_update_graph:", 2)                                                       \
  T(handle_task_finished, kBothWithMs, "handle_task_finished:", 2)                                                     \
  T(decisions, kHidden, nullptr, 0)                                                                                    \
  C(tasks_submitted, kBoth, "tasks_submitted:")                                                                        \
  C(tasks_completed, kBoth, "tasks_completed:")                                                                        \
  C(messages_received, kBoth, "msgs_received:")                                                                        \
  C(batches_received, kBoth, "batches_received:")                                                                      \
  C(messages_sent_to_workers, kBoth, "msgs_to_workers:")                                                               \
  C(messages_sent_to_clients, kBoth, "msgs_to_clients:")                                                               \
  C(wire_sends_to_workers, kReported, nullptr) /* one per batch written to a worker */                                 \
  C(wire_sends_to_clients, kReported, nullptr) /* one per batch written to a client */                                 \
  C(wire_recv_from_workers, kReported, nullptr)                                                                        \
  C(wire_recv_from_clients, kReported, nullptr)                                                                        \
  C(cost_evaluations, kHidden, nullptr)                                                                                \
  C(cost_deps_scanned, kHidden, nullptr)                                                                               \
  C(rootish_workers_scanned, kHidden, nullptr)                                                                         \
  C(speculate_calls, kHidden, nullptr)                                                                                 \
  C(speculate_dependents_scanned, kHidden, nullptr)                                                                    \
  C(speculative_placements, kHidden, nullptr)                                                                          \
  C(tasks_failed, kHidden, nullptr) /* reported by any worker, in this process or another */                           \
  C(failed_transfer_keys, kHidden, nullptr)

#define ZELKOR_WORKER_PERF(T, C)                                                                                       \
  T(task_execute, kBothWithMs, "task_execute:", 2) /* one call of the execution callback */                            \
  T(exec_acquire_gil, kBothWithMs, "acquire_gil:", 4)                                                                  \
  T(exec_import_pickle, kPrinted, "import_pickle:", 4)                                                                 \
  T(exec_deserialize, kBothWithMs, "deserialize:", 4) /* function, arguments and dependencies together */              \
  T(exec_deser_func, kPrinted, "deser_func:", 6)                                                                       \
  T(exec_deser_args, kPrinted, "deser_args:", 6)                                                                       \
  T(exec_resolve_deps, kPrinted, "resolve_deps:", 6)                                                                   \
  T(exec_call, kBothWithMs, "call:", 4)                                                                                \
  T(exec_serialize_result, kBothWithMs, "serialize_result:", 4)                                                        \
  C(tasks_executed, kBoth, "tasks_executed:")                                                                          \
  C(tasks_failed, kBoth, "tasks_failed:")                                                                              \
  C(messages_sent, kBoth, "msgs_sent:")                                                                                \
  C(messages_received, kBoth, "msgs_received:")                                                                        \
  C(wire_sends_to_scheduler, kReported, nullptr)                                                                       \
  C(wire_recv_from_scheduler, kReported, nullptr)                                                                      \
  C(wire_batches_recv_from_scheduler, kReported, nullptr)

// The Python client's counters (the "python" section).
#define ZELKOR_PYTHON_PERF(T, C)                                                                                       \
  T(submit_total, kBothWithMs, "submit_total:", 2)                                                                     \
  T(cloudpickle_dumps, kBothWithMs, "cloudpickle_dumps:", 2)                                                           \
  T(cloudpickle_loads, kBothWithMs, "cloudpickle_loads:", 2)                                                           \
  T(future_result_wait, kBothWithMs, "future_result_wait:", 2)                                                         \
  C(submits, kBoth, "submits:")                                                                                        \
  C(func_cache_hits, kPrinted, "func_cache_hits:")                                                                     \
  C(func_cache_misses, kPrinted, "func_cache_misses:")                                                                 \
  C(wire_sends_to_scheduler, kReported, nullptr)                                                                       \
  C(wire_recv_from_scheduler, kReported, nullptr)

// Declares the members of a list inside its struct.
#define ZELKOR_PERF_TIMING_MEMBER(name, shown, label, indent) TimedCounter name;
#define ZELKOR_PERF_COUNTER_MEMBER(name, shown, label) std::atomic<std::uint64_t> name{0};
// Zeroes the members of a list inside its reset().
#define ZELKOR_PERF_TIMING_RESET(name, shown, label, indent) name.reset();
#define ZELKOR_PERF_COUNTER_RESET(name, shown, label) name.store(0, std::memory_order_relaxed);
