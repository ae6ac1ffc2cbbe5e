#pragma once
// The records a worker keeps per task and per held value.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/collections.hpp"
#include "core/base/types.hpp"
#include "core/wire/messages/records.hpp"
#include "core/base/shared_bytes.hpp"

namespace zelkor::core::worker {

// One task the worker knows, keyed by its task key in WorkerStateData::tasks.
struct WorkerTaskData {
  TaskKey key;
  // Absent until a compute request arrives and after a cancellation.
  std::optional<TaskPriority> priority;
  // The result's size, set when the task finishes.
  std::optional<std::int64_t> nbytes;
  TextSet dependencies;
  // Dependencies held nowhere on this worker at the last evaluation.
  TextSet waiting_for_data;
  // Dependencies held only on disk at the last evaluation.
  TextSet waiting_for_disk;
  // Keys this worker may release when the task finishes.
  TextSet release_on_complete;
  // Present from the compute request until a cancellation; on a Released
  // record it marks a compute request deferred behind a running execution.
  std::optional<SharedBytes> run_spec;
  TraceContext trace_ctx;
  // Taken from next_dispatch_id when the task last went Ready -> Executing.
  std::uint64_t dispatch_id = 0;
  // The scheduler's run of this task, and the run of each input it names
  // (only those not 0): a held value of another run is not its input.
  std::uint64_t run = 0;
  TextMap<std::uint64_t> input_runs;
  WorkerTaskState state = WorkerTaskState::Released;

  // The priority the task is queued with.
  TaskPriority queue_priority() const noexcept { return priority.value_or(TaskPriority{}); }
};

// An entry of the ready and waiting-on-disk heaps; membership is by key and
// priority together.
struct ReadyTask {
  TaskKey key;
  TaskPriority priority;
  friend bool operator==(const ReadyTask&, const ReadyTask&) = default;
};

struct SpilledEntry {
  std::string path;
  std::int64_t nbytes = 0;
  friend bool operator==(const SpilledEntry&, const SpilledEntry&) = default;
};

// A receive-to-disk result held back because its key was released while a
// spill or unspill of it was in flight.
struct DeferredLanding {
  std::string path;
  std::int64_t nbytes = 0;
  WorkerAddress from_worker;
  std::uint64_t run = 0;
  friend bool operator==(const DeferredLanding&, const DeferredLanding&) = default;
};

}  // namespace zelkor::core::worker

template <>
struct std::hash<zelkor::core::worker::ReadyTask> {
  std::size_t operator()(const zelkor::core::worker::ReadyTask& t) const noexcept {
    std::uint64_t h = t.key.hash();
    h ^= static_cast<std::uint64_t>(t.priority.first) * 0x9e3779b97f4a7c15ull;
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(t.priority.second)) * 0xc2b2ae3d27d4eb4full;
    return static_cast<std::size_t>(h);
  }
};

namespace zelkor::core::worker {

// Both task heaps are ordered by the task priority, ties in insertion order.
using TaskHeap = HeapSet<ReadyTask, TaskPriority>;

}  // namespace zelkor::core::worker
