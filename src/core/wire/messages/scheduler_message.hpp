#pragma once
// What clients and workers tell the scheduler: SchedulerMessage, 28 variants.
// The declaration order of the variants is the wire tag; fields are in wire
// order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/messages/family.hpp"
#include "core/wire/messages/fields.hpp"
#include "core/wire/messages/instr_records.hpp"
#include "core/wire/messages/record_codec.hpp"
#include "core/wire/messages/records.hpp"
#include "core/wire/messages/wire_values.hpp"
#include "core/wire/messages/worker_metrics.hpp"
#include "core/base/types.hpp"

namespace zelkor::core {
namespace to_scheduler {

// Client submits tasks of a graph; `keys` are the results it wants.
struct UpdateGraph {
  std::vector<TaskSpec> tasks;
  std::vector<TaskKey> keys;
  ClientId client;
  std::optional<std::string> group;
  std::optional<std::string> group_metadata;  // free-form, such as a JSON object
  friend bool operator==(const UpdateGraph&, const UpdateGraph&) = default;
};
ZELKOR_FIELDS(UpdateGraph, tasks, keys, client, group, group_metadata)

// Client submits a pickled collection expression for expansion.
struct SubmitExpression {
  Bytes expr;
  OutputKeyFingerprint output_key_fingerprint;
  std::uint64_t submission_id = 0;
  ClientId client;
  friend bool operator==(const SubmitExpression&, const SubmitExpression&) = default;
};
ZELKOR_FIELDS(SubmitExpression, expr, output_key_fingerprint, submission_id, client)

// Client hands values to the cluster, optionally onto the listed workers.
struct ScatterData {
  std::vector<ScatterDataSpec> data;
  ClientId client;
  std::optional<std::vector<WorkerAddress>> workers;
  friend bool operator==(const ScatterData&, const ScatterData&) = default;
};
ZELKOR_FIELDS(ScatterData, data, client, workers)

// Client asks for a soft, global restart.
struct Restart {
  ClientId client;
  std::uint64_t request_id = 0;
  friend bool operator==(const Restart&, const Restart&) = default;
};
ZELKOR_FIELDS(Restart, client, request_id)

// Worker acknowledges ClearState.
struct StateCleared {
  WorkerAddress worker;
  std::uint64_t data_count = 0;
  std::uint64_t spilled_count = 0;
  friend bool operator==(const StateCleared&, const StateCleared&) = default;
};
ZELKOR_FIELDS(StateCleared, worker, data_count, spilled_count)

// Worker reports one task finished with its result in memory.
struct TaskFinished {
  TaskKey key;
  WorkerAddress worker{};
  std::int64_t nbytes = 0;
  TraceContext trace_ctx{};
  std::uint64_t thread_id = 0;
  std::vector<Startstop> startstops{};
  std::vector<TaskKey> released_keys{};
  friend bool operator==(const TaskFinished&, const TaskFinished&) = default;
};
ZELKOR_FIELDS(TaskFinished, key, worker, nbytes, trace_ctx, thread_id, startstops, released_keys)

// Several completions of one worker.
struct TasksFinished {
  WorkerAddress worker;
  std::vector<TaskFinishedSpec> tasks;
  friend bool operator==(const TasksFinished&, const TasksFinished&) = default;
};
ZELKOR_FIELDS(TasksFinished, worker, tasks)

// Client wants the results of these keys sent to it.
struct ClientDesires {
  std::vector<TaskKey> keys;
  ClientId client;
  friend bool operator==(const ClientDesires&, const ClientDesires&) = default;
};
ZELKOR_FIELDS(ClientDesires, keys, client)

// Worker delivers one value for a client.
struct DataForClient {
  TaskKey key;
  SerializedValue value;
  ClientId client;
  friend bool operator==(const DataForClient&, const DataForClient&) = default;
};
ZELKOR_FIELDS(DataForClient, key, value, client)

// Several client deliveries in one message.
struct DataForClients {
  std::vector<DataForClientSpec> data;
  friend bool operator==(const DataForClients&, const DataForClients&) = default;
};
ZELKOR_FIELDS(DataForClients, data)

// Worker reports that a task raised.
struct TaskErred {
  TaskKey key;
  WorkerAddress worker;
  Bytes exception;  // pickled exception
  std::string traceback;
  friend bool operator==(const TaskErred&, const TaskErred&) = default;
};
ZELKOR_FIELDS(TaskErred, key, worker, exception, traceback)

// First message on a worker's connection.
struct RegisterWorker {
  WorkerAddress address;  // the worker's peer address, its identity
  std::uint64_t nthreads = 0;
  std::uint64_t memory_bytes = 0;
  std::optional<std::uint64_t> memory_limit;
  std::optional<std::string> instance_type;
  std::optional<std::string> prior_death;  // termination dump of an earlier incarnation
  friend bool operator==(const RegisterWorker&, const RegisterWorker&) = default;
};
ZELKOR_FIELDS(RegisterWorker, address, nthreads, memory_bytes, memory_limit, instance_type, prior_death)

// First message on a client's connection.
struct RegisterClient {
  ClientId client;
  friend bool operator==(const RegisterClient&, const RegisterClient&) = default;
};
ZELKOR_FIELDS(RegisterClient, client)

// A client is going away.
struct ClientClosed {
  ClientId client;
  friend bool operator==(const ClientClosed&, const ClientClosed&) = default;
};
ZELKOR_FIELDS(ClientClosed, client)

// Client no longer wants these keys.
struct ClientReleasesKeys {
  std::vector<TaskKey> keys;
  ClientId client;
  friend bool operator==(const ClientReleasesKeys&, const ClientReleasesKeys&) = default;
};
ZELKOR_FIELDS(ClientReleasesKeys, keys, client)

// Client asks the scheduler to close a worker.
struct CloseWorker {
  WorkerAddress worker;
  std::string reason;
  friend bool operator==(const CloseWorker&, const CloseWorker&) = default;
};
ZELKOR_FIELDS(CloseWorker, worker, reason)

struct QueryTaskState {
  TaskKey key;
  std::uint64_t query_id = 0;
  friend bool operator==(const QueryTaskState&, const QueryTaskState&) = default;
};
ZELKOR_FIELDS(QueryTaskState, key, query_id)

struct QueryAllTaskStates {
  std::uint64_t query_id = 0;
  friend bool operator==(const QueryAllTaskStates&, const QueryAllTaskStates&) = default;
};
ZELKOR_FIELDS(QueryAllTaskStates, query_id)

struct QueryDumpState {
  std::uint64_t query_id = 0;
  friend bool operator==(const QueryDumpState&, const QueryDumpState&) = default;
};
ZELKOR_FIELDS(QueryDumpState, query_id)

// Structured state report; an empty `keys` list means every task.
struct QuerySchedulerState {
  std::uint64_t query_id = 0;
  std::vector<TaskKey> keys;
  bool include_tasks = false;
  bool include_workers = false;
  friend bool operator==(const QuerySchedulerState&, const QuerySchedulerState&) = default;
};
ZELKOR_FIELDS(QuerySchedulerState, query_id, keys, include_tasks, include_workers)

// Made by the connection server when a peer's connection ends; never
// received from the network, yet encodes like any other variant.
struct PeerDisconnected {
  SharedText peer_id;  // a worker address or a client id
  std::string reason;
  friend bool operator==(const PeerDisconnected&, const PeerDisconnected&) = default;
};
ZELKOR_FIELDS(PeerDisconnected, peer_id, reason)

// Worker answers QueryLogs: matching entries, oldest first.
struct LogsResponse {
  std::uint64_t query_id = 0;
  WorkerAddress worker;
  std::vector<LogEntry> logs;
  std::uint64_t total_in_buffer = 0;  // entries added since creation, overwritten ones included
  friend bool operator==(const LogsResponse&, const LogsResponse&) = default;
};
ZELKOR_FIELDS(LogsResponse, query_id, worker, logs, total_in_buffer)

// Worker answers QuerySpans.
struct SpansResponse {
  std::uint64_t query_id = 0;
  WorkerAddress worker;
  std::vector<SpanEventWire> spans;
  std::uint64_t total_in_buffer = 0;
  friend bool operator==(const SpansResponse&, const SpansResponse&) = default;
};
ZELKOR_FIELDS(SpansResponse, query_id, worker, spans, total_in_buffer)

// Worker `worker` now holds `keys`, pushed to it by `from_worker`.
struct DataReceived {
  std::vector<TaskKey> keys;
  WorkerAddress from_worker;
  WorkerAddress worker;
  // The run of each received value, in the order of `keys` (empty: unknown).
  std::vector<std::uint64_t> runs{};
  friend bool operator==(const DataReceived&, const DataReceived&) = default;
};
ZELKOR_FIELDS(DataReceived, keys, from_worker, worker, runs)

// Pushing `keys` from `from_worker` to `to_worker` failed.
struct TransferFailed {
  std::vector<TaskKey> keys;
  WorkerAddress from_worker;
  WorkerAddress to_worker;
  std::string reason;
  friend bool operator==(const TransferFailed&, const TransferFailed&) = default;
};
ZELKOR_FIELDS(TransferFailed, keys, from_worker, to_worker, reason)

// Worker's periodic report.
struct Heartbeat {
  WorkerAddress worker;
  WorkerMetrics metrics;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
ZELKOR_FIELDS(Heartbeat, worker, metrics)

// Client forwards its spans, telemetry events and process samples.
struct ClientTelemetry {
  ClientId client;
  std::vector<SpanEventWire> spans;
  std::vector<ClientEventWire> events;
  std::vector<ClientMetricsPoint> metrics;
  friend bool operator==(const ClientTelemetry&, const ClientTelemetry&) = default;
};
ZELKOR_FIELDS(ClientTelemetry, client, spans, events, metrics)

// Worker `worker` freed `keys` on a FreeKeys, values that had reached it by a
// push. A FreeKeys can be overtaken by a later push of the same key, which the
// worker then reports as received before it frees it; this tells the
// scheduler the worker no longer holds the value.
struct PushedDataFreed {
  std::vector<TaskKey> keys;
  WorkerAddress worker;
  friend bool operator==(const PushedDataFreed&, const PushedDataFreed&) = default;
};
ZELKOR_FIELDS(PushedDataFreed, keys, worker)

// Worker `worker` answers CancelCompute for `keys`, once each: none of them
// holds an executor thread any longer (it had not started when the cancel
// came, or its run, which cannot be stopped, has ended since). Until then the
// scheduler counts the thread as busy.
struct CancelComputeDone {
  std::vector<TaskKey> keys;
  WorkerAddress worker;
  friend bool operator==(const CancelComputeDone&, const CancelComputeDone&) = default;
};
ZELKOR_FIELDS(CancelComputeDone, keys, worker)

}  // namespace to_scheduler

struct SchedulerMessage
    : WireFamily<to_scheduler::UpdateGraph, to_scheduler::SubmitExpression, to_scheduler::ScatterData,
                 to_scheduler::Restart, to_scheduler::StateCleared, to_scheduler::TaskFinished,
                 to_scheduler::TasksFinished, to_scheduler::ClientDesires, to_scheduler::DataForClient,
                 to_scheduler::DataForClients, to_scheduler::TaskErred, to_scheduler::RegisterWorker,
                 to_scheduler::RegisterClient, to_scheduler::ClientClosed, to_scheduler::ClientReleasesKeys,
                 to_scheduler::CloseWorker, to_scheduler::QueryTaskState, to_scheduler::QueryAllTaskStates,
                 to_scheduler::QueryDumpState, to_scheduler::QuerySchedulerState, to_scheduler::PeerDisconnected,
                 to_scheduler::LogsResponse, to_scheduler::SpansResponse, to_scheduler::DataReceived,
                 to_scheduler::TransferFailed, to_scheduler::Heartbeat, to_scheduler::ClientTelemetry,
                 to_scheduler::PushedDataFreed, to_scheduler::CancelComputeDone> {
  ZELKOR_FAMILY_MEMBERS(SchedulerMessage)
  // Appends this message's encoding (its own tag first) to `out`.
  void serialize(Bytes& out) const;
};
static_assert(SchedulerMessage::kVariantCount == 29);
ZELKOR_DECLARE_FAMILY_CODEC(SchedulerMessage)

}  // namespace zelkor::core
