#pragma once
// The one entry through which a driver (the scheduler server, the cluster
// simulator, the benchmark) changes a SchedulerState and shapes what it says.
//
// Each call takes the time it runs at, sets it on the state and returns the
// messages the change produces, grouped per peer in production order. None
// performs input or output and none fails: a message that names an unknown
// worker, task or client is the state's business and yields what the state
// makes of it, possibly nothing.
//
// Inbound: handle_scheduler_message applies one SchedulerMessage; messages
// are applied strictly one after another, each seeing the effect of the one
// before. Besides the messages it returns, a call may leave facts for the
// server on the state (take_server_facts below: lines for standard
// error, and whether the workers' figures changed so that the aggregate
// metrics are to be recomputed); the server takes them after each call. The
// worker count is published by the state itself, through its SharedHandles.
// An expression submission's expansion runs off the state's thread; its
// phase texts, its end and the graph it made come back as inputs of
// handle_submission_input.
// Periodic: expire_transfer_leases (after each inbound chunk and on
// the one-second tick) and handle_worker_send_failure (a send to a worker
// failed on its current connection). A connection that ends arrives as the
// PeerDisconnected message.
//
// Outbound: the shaping of each peer's batches lives beside it
// (core/scheduler/outbound_shaping.hpp).
//
// Called on the thread that owns the state, like the state itself.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/scheduler/state.hpp"
#include "core/wire/messages/scheduler_message.hpp"

namespace zelkor::core::scheduler {

// Applies one message from a worker or a client, consuming it. `sender` is
// the peer id its connection registered with (a worker's address or a
// client's id): client telemetry is taken only when it names that client.
// Kinds that belong to another path (expression submissions, whose
// expansion comes back through handle_submission_input; state queries, log
// and span answers) change nothing; a stray expression submission is
// logged.
MessageMaps handle_scheduler_message(SchedulerState& state, SchedulerMessage message, Time now,
                                     const SharedText& sender);
// The same for a driver whose messages come from no connection (the cluster
// simulator, benchmarks): telemetry, having no client connection to come
// from, is dropped.
MessageMaps handle_scheduler_message(SchedulerState& state, SchedulerMessage message, Time now);
// Both, appending each peer's messages after those `into` holds for it,
// as if the returned maps were appended (MessageMaps::append). A driver that
// gathers several messages' output, or keeps its maps from call to call,
// spares the tables and lists a fresh result would allocate.
void handle_scheduler_message(SchedulerState& state, SchedulerMessage message, Time now, const SharedText& sender,
                              MessageMaps& into);
void handle_scheduler_message(SchedulerState& state, SchedulerMessage message, Time now, MessageMaps& into);

// An expression submission is expanded off the state's thread; what it
// leaves in the state comes in as these inputs, applied like messages.
namespace inputs {

// A phase text the submission's expander reported: the client's active
// phase becomes it from `now`, marked as set by the scheduler (metadata
// "source": "scheduler").
struct SubmissionPhase {
  ClientId client;
  std::string text;
};
// The submission's task ended: the client's active phase goes if the
// scheduler set it; a phase the client reported itself stays.
struct SubmissionEnded {
  ClientId client;
};
// The graph the expander made of a submission, its output keys checked:
// ingested as the client's graph, then acknowledged (SubmissionIngested)
// after whatever the ingestion says to the client.
struct ExpandedSubmission {
  std::vector<TaskSpec> tasks;
  std::vector<TaskKey> output_keys;
  GroupArg groups;
  ClientId client;
  std::uint64_t submission_id = 0;
};

}  // namespace inputs

using SubmissionInput = std::variant<inputs::SubmissionPhase, inputs::SubmissionEnded, inputs::ExpandedSubmission>;

// Applies one input of an expression submission's path.
MessageMaps handle_submission_input(SchedulerState& state, SubmissionInput input, Time now);

// ---- the server's inputs besides messages, and what it takes back
// A line the scheduler itself logged, kept for the logs report.
void record_log(SchedulerState& state, LogEntry entry);
// Several such lines in order, taken from the list.
void record_logs(SchedulerState& state, std::vector<LogEntry>& entries);
// What the calls since the last take left for the server to carry out.
ServerFacts take_server_facts(SchedulerState& state);
// What the task stream gathered since it was last taken, for the dashboard.
std::vector<TaskStreamEvent> take_task_stream_events(SchedulerState& state);
std::map<std::uint64_t, WorkerActivityAccum> take_worker_activity(SchedulerState& state);

// Lease expiry runs at most once per this interval, whoever calls.
inline constexpr std::uint64_t kLeaseCheckIntervalNs = 100'000'000;
// At most this many keys are failed per run; the rest wait for the next.
inline constexpr std::size_t kMaxExpiredKeysPerCheck = 1024;

struct ExpiredLeases {
  MessageMaps messages;
  // The failures applied, one per (source, destination) pair, in the order
  // applied.
  std::vector<to_scheduler::TransferFailed> failed;
};

// Fails the pending transfers whose lease is at least `timeout_ns` old, as if
// each (source, destination) pair had reported them failed. A timeout of 0
// expires nothing; a lease without a pending transfer is left alone.
ExpiredLeases expire_transfer_leases(SchedulerState& state, Time now, std::uint64_t timeout_ns);

// A send to `worker` failed (or timed out) on the connection it still has:
// a registered worker is removed from the state, and no restart waits for
// it any longer.
MessageMaps handle_worker_send_failure(SchedulerState& state, const WorkerAddress& worker, Time now);

}  // namespace zelkor::core::scheduler
