#pragma once
// Records carried inside wire messages: the per-task records of graph
// submission, compute requests, completions, scatters and client deliveries,
// the trace link, the timed phases of a task, the output-key fingerprint, the
// client's telemetry records and the rows of the structured state report.
// Fields are declared in wire order; ZELKOR_FIELDS lists them once for the
// encoder, the decoder and the text form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wire/messages/fields.hpp"
#include "core/wire/messages/record_codec.hpp"
#include "core/wire/messages/wire_values.hpp"
#include "core/base/types.hpp"

namespace zelkor::core {

// Links a task to the submitter's trace, so spans recorded for it on the
// scheduler and the worker join that trace.
struct TraceContext {
  std::uint64_t trace_id = 0;
  std::uint64_t span_id = 0;  // parent span of the task's execution span
  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};
ZELKOR_FIELDS(TraceContext, trace_id, span_id)

// One byte in memory, a u32 tag on the wire.
enum class StartstopAction : std::uint8_t { Compute, Deserialize, Transfer, Disk, Erred };
constexpr std::uint32_t wire_enum_count(StartstopAction) noexcept { return 5; }
std::string_view to_text(StartstopAction action) noexcept;

// One timed phase of a task; both time points are now_ns values.
struct Startstop {
  StartstopAction action = StartstopAction::Compute;
  std::uint64_t start_ns = 0;
  std::uint64_t stop_ns = 0;
  friend bool operator==(const Startstop&, const Startstop&) = default;
};
ZELKOR_FIELDS(Startstop, action, start_ns, stop_ns)

// One task of an UpdateGraph.
struct TaskSpec {
  TaskKey key;
  SharedBytes run_spec;  // opaque payload, carried unchanged to the executing worker
  std::vector<TaskKey> dependencies;
  TaskPriority priority;
  std::optional<std::vector<WorkerAddress>> worker_restrictions;  // absent: any worker
  TraceContext trace_ctx;
  friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};
ZELKOR_FIELDS(TaskSpec, key, run_spec, dependencies, priority, worker_restrictions, trace_ctx)

// One element of ComputeTasks: the fields of ComputeTask. Unlike TaskSpec,
// the priority comes second.
struct ComputeTaskSpec {
  TaskKey key{};
  TaskPriority priority{};
  SharedBytes run_spec{};
  std::vector<TaskKey> dependencies{};
  TraceContext trace_ctx{};
  std::vector<TaskKey> release_on_complete{};
  // The scheduler's number for this run of the key (0: unknown), and the run
  // of each dependency in the order of `dependencies` (empty: unknown): a
  // value of an earlier run of an input must not stand for the one this
  // task was given.
  std::uint64_t run = 0;
  std::vector<std::uint64_t> dependency_runs{};
  friend bool operator==(const ComputeTaskSpec&, const ComputeTaskSpec&) = default;
};
ZELKOR_FIELDS(ComputeTaskSpec, key, priority, run_spec, dependencies, trace_ctx, release_on_complete, run,
              dependency_runs)

// One element of TasksFinished: the fields of TaskFinished without the worker.
struct TaskFinishedSpec {
  TaskKey key;
  std::int64_t nbytes = 0;
  TraceContext trace_ctx{};
  std::uint64_t thread_id = 0;  // 64-bit hash of the executor thread's identity
  std::vector<Startstop> startstops{};
  std::vector<TaskKey> released_keys{};
  friend bool operator==(const TaskFinishedSpec&, const TaskFinishedSpec&) = default;
};
ZELKOR_FIELDS(TaskFinishedSpec, key, nbytes, trace_ctx, thread_id, startstops, released_keys)

// One value handed to the cluster by ScatterData.
struct ScatterDataSpec {
  TaskKey key;
  SerializedValue value;
  std::int64_t nbytes = 0;  // as measured by the client
  friend bool operator==(const ScatterDataSpec&, const ScatterDataSpec&) = default;
};
ZELKOR_FIELDS(ScatterDataSpec, key, value, nbytes)

// One element of DataForClients.
struct DataForClientSpec {
  TaskKey key;
  SerializedValue value;
  ClientId client;
  TraceContext trace_ctx;
  friend bool operator==(const DataForClientSpec&, const DataForClientSpec&) = default;
};
ZELKOR_FIELDS(DataForClientSpec, key, value, client, trace_ctx)

// Count and FNV-1a digest of an ordered list of output keys; the scheduler
// compares it with the keys it derives when it expands an expression.
struct OutputKeyFingerprint {
  std::uint64_t count = 0;
  std::uint64_t digest = 0xcbf29ce484222325ull;

  static OutputKeyFingerprint from_keys(std::span<const TaskKey> keys) noexcept;
  static OutputKeyFingerprint from_keys(std::span<const std::string_view> keys) noexcept;
  static OutputKeyFingerprint from_keys(std::span<const std::string> keys) noexcept;
  // Extends the fingerprint by one more key, in order.
  void add(std::string_view key) noexcept;

  friend bool operator==(const OutputKeyFingerprint&, const OutputKeyFingerprint&) = default;
};
ZELKOR_FIELDS(OutputKeyFingerprint, count, digest)
// "OutputKeyFingerprint { count: 3, digest: 42 }"
std::string to_text(const OutputKeyFingerprint& fp);

// One client telemetry event, as queued by record_event.
struct ClientEventWire {
  std::string kind;
  std::optional<TaskKey> key;
  std::vector<std::pair<std::string, std::string>> metadata;  // in the order given
  friend bool operator==(const ClientEventWire&, const ClientEventWire&) = default;
};
ZELKOR_FIELDS(ClientEventWire, kind, key, metadata)

// One sample of the client process.
struct ClientMetricsPoint {
  std::uint64_t timestamp_ns = 0;
  double cpu_percent = 0.0;  // of one processor, since the previous sample
  std::uint64_t memory_bytes = 0;
  friend bool operator==(const ClientMetricsPoint&, const ClientMetricsPoint&) = default;
};
ZELKOR_FIELDS(ClientMetricsPoint, timestamp_ns, cpu_percent, memory_bytes)
// Compact JSON object, keys in field order; a non-finite cpu_percent is null.
std::string to_json(const ClientMetricsPoint& point);

// One task row of the structured state report. Lists that come from sets
// (who_wants, who_has, waiters, dependents) have no defined order.
struct TaskStateInfo {
  TaskKey key;
  std::string state;  // the state's text form, such as "Processing"
  std::vector<ClientId> who_wants;
  std::vector<WorkerAddress> who_has;
  std::vector<TaskKey> waiters;
  std::vector<TaskKey> dependencies;
  std::vector<TaskKey> dependents;
  std::optional<WorkerAddress> processing_on;
  std::int64_t nbytes = 0;
  friend bool operator==(const TaskStateInfo&, const TaskStateInfo&) = default;
};
ZELKOR_FIELDS(TaskStateInfo, key, state, who_wants, who_has, waiters, dependencies, dependents, processing_on,
              nbytes)

// One worker row of the structured state report.
struct WorkerStateInfo {
  WorkerAddress address;
  std::vector<TaskKey> processing;
  std::vector<TaskKey> has_what;
  std::uint64_t nthreads = 0;
  double cpu_percent = 0.0;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t data_count = 0;
  std::uint64_t spilled_count = 0;
  std::uint64_t spilled_bytes = 0;
  std::uint64_t executing_count = 0;
  double last_seen_secs = 0.0;
  friend bool operator==(const WorkerStateInfo&, const WorkerStateInfo&) = default;
};
ZELKOR_FIELDS(WorkerStateInfo, address, processing, has_what, nthreads, cpu_percent, memory_total, memory_used,
              data_count, spilled_count, spilled_bytes, executing_count, last_seen_secs)

// The structured state report of the SchedulerState query answer.
struct SchedulerStateInfo {
  std::vector<TaskStateInfo> tasks;      // empty unless tasks were asked for
  std::vector<WorkerStateInfo> workers;  // empty unless workers were asked for
  std::uint64_t n_workers = 0;
  std::uint64_t total_threads = 0;
  std::uint64_t total_memory = 0;
  friend bool operator==(const SchedulerStateInfo&, const SchedulerStateInfo&) = default;
};
ZELKOR_FIELDS(SchedulerStateInfo, tasks, workers, n_workers, total_threads, total_memory)

}  // namespace zelkor::core
