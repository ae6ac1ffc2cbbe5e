// Message dispatch, the expression submission's inputs and periodic work.

#include "core/scheduler/dispatch.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/observe/log.hpp"
#include "core/scheduler/outbox.hpp"

namespace zelkor::core::scheduler {

namespace ts = to_scheduler;

namespace {

// Turns each message, submission input or periodic check into calls on a SchedulerState and gives
// back the per-peer messages those calls make. The free functions are thin forwards to
// DispatchEntry, which alone reaches the state's operations. A message goes to dispatch, which
// takes completions itself and leaves every other kind to dispatch_kind, a visit over the message
// variant. The calls that take a time set it on the state before anything else, so the handlers
// run under that time. Nothing is kept here between calls.
std::vector<TaskFinishedSpec> one_completion(ts::TaskFinished&& msg) {
  // The list starts with one default element that is filled in place, so a field not set below
  // keeps its default. The worker is left out because the handler takes it as a separate argument.
  std::vector<TaskFinishedSpec> v(1);
  v[0].key = std::move(msg.key);
  v[0].nbytes = msg.nbytes;
  v[0].trace_ctx = msg.trace_ctx;
  v[0].thread_id = msg.thread_id;
  v[0].startstops = std::move(msg.startstops);
  v[0].released_keys = std::move(msg.released_keys);
  return v;
}

}  // namespace

// The entry's way to the state's operations: a friend of SchedulerState,
// defined only here.
class DispatchEntry {
 public:
  static void dispatch(SchedulerState& state, SchedulerMessage&& message, Time now, const SharedText* sender,
                       MessageMaps& into);
  static MessageMaps submission_input(SchedulerState& state, SubmissionInput&& input, Time now);
  static ExpiredLeases expire_transfer_leases(SchedulerState& state, Time now, std::uint64_t timeout_ns);
  static MessageMaps worker_send_failure(SchedulerState& state, const WorkerAddress& worker, Time now);
  static void record_logs(SchedulerState& state, std::vector<LogEntry>& entries) { state.record_logs(entries); }
  static void record_log(SchedulerState& state, LogEntry entry) { state.record_log(std::move(entry)); }
  static ServerFacts take_server_facts(SchedulerState& state) { return state.take_server_facts(); }
  static std::vector<TaskStreamEvent> take_task_stream_events(SchedulerState& state) {
    return state.take_task_stream_events();
  }
  static std::map<std::uint64_t, WorkerActivityAccum> take_worker_activity(SchedulerState& state) {
    return state.take_worker_activity();
  }

 private:
  static void client_telemetry(SchedulerState& s, ts::ClientTelemetry&& msg, const SharedText* sender);
  static MessageMaps dispatch_kind(SchedulerState& s, SchedulerMessage&& message, const SharedText* sender);
};

// Telemetry names its client: it is taken only from that client's own
// connection, so that no peer fills another client's records.
void DispatchEntry::client_telemetry(SchedulerState& s, ts::ClientTelemetry&& msg, const SharedText* sender) {
  // The null test must come first, as a message without a connection has no sender to compare.
  // With sender "c1" and client "c2" the records are dropped, and the state's telemetry is not
  // touched.
  if (sender == nullptr || *sender != msg.client) {
    ZLOG_WARN("lifecycle", "Dropped telemetry for client {} sent by {}", quote_text(msg.client.view()),
              sender != nullptr ? quote_text(sender->view()) : std::string("no connection"));
    return;
  }
  s.handle_client_telemetry(msg.client, std::move(msg.spans), std::move(msg.events), std::move(msg.metrics));
}

// Appends what the message makes to `into`. A completion, the most frequent
// message, writes straight into the caller's lists; the rest append their
// own maps.
void DispatchEntry::dispatch(SchedulerState& state, SchedulerMessage&& message, Time now, const SharedText* sender,
                             MessageMaps& into) {
  // Set even for kinds that then do nothing, so an ignored query still moves the state's time.
  state.set_time(now);
  if (auto* batch = std::get_if<ts::TasksFinished>(&message.as_variant())) {
    state.handle_tasks_finished(batch->worker, std::move(batch->tasks), into);
    return;
  }
  if (auto* one = std::get_if<ts::TaskFinished>(&message.as_variant())) {
    // Copied before the message is given away as an rvalue, so the worker passed on does not
    // depend on what one_completion leaves behind.
    const WorkerAddress worker = one->worker;
    state.handle_tasks_finished(worker, one_completion(std::move(*one)), into);
    return;
  }
  // Reached only when both tests above failed, so the message is still whole when it is moved on.
  into.append(dispatch_kind(state, std::move(message), sender));
}

// The branches are chosen at compile time by the message's type. A kind with no branch falls to
// the last else, where the static_assert stops the build until it gets a branch or is listed there
// as ignored. The return type is spelled out so that `return {}` means empty maps. Only telemetry
// looks at `sender`.
MessageMaps DispatchEntry::dispatch_kind(SchedulerState& s, SchedulerMessage&& message, const SharedText* sender) {
  return std::visit(
      [&s, sender](auto&& msg) -> MessageMaps {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, ts::UpdateGraph>) {
          GroupArg group;
          // Without a group name the argument keeps its default, and any metadata sent along is
          // not passed on.
          if (msg.group) group = GroupSingle{SharedText(*msg.group), std::move(msg.group_metadata)};
          return s.ingest_graph(std::move(msg.tasks), msg.keys, msg.client, std::move(group));
        } else if constexpr (std::is_same_v<T, ts::SubmitExpression>) {
          // The graph of an expression comes in through submission_input, so here the message is
          // only logged and nothing is ingested.
          ZLOG_ERROR("scheduling",
                     "SubmitExpression reached handle_scheduler_message; should be intercepted in "
                     "handle_message_batch");
          return {};
        } else if constexpr (std::is_same_v<T, ts::ScatterData>) {
          return s.handle_scatter_data(std::move(msg.data), msg.client, msg.workers);
        } else if constexpr (std::is_same_v<T, ts::TaskFinished> || std::is_same_v<T, ts::TasksFinished>) {
          // Taken by dispatch before it comes here.
          return {};
        } else if constexpr (std::is_same_v<T, ts::ClientDesires>) {
          return s.handle_client_desires(msg.keys, msg.client);
        } else if constexpr (std::is_same_v<T, ts::DataForClient>) {
          return s.handle_data_for_client(msg.key, std::move(msg.value), msg.client);
        } else if constexpr (std::is_same_v<T, ts::DataForClients>) {
          // All items write into the same client lists, which spares building and merging a
          // MessageMaps for each. An empty list gives empty maps.
          MessageMaps out;
          for (DataForClientSpec& d : msg.data)
            s.handle_data_for_client(d.key, std::move(d.value), d.client, out.client_messages);
          return out;
        } else if constexpr (std::is_same_v<T, ts::TaskErred>) {
          // The exception text is built from its whole range, not up to a terminator, so a zero
          // byte inside it is kept.
          return s.handle_task_erred(msg.key, msg.worker, std::string(msg.exception.begin(), msg.exception.end()),
                                     msg.traceback);
        } else if constexpr (std::is_same_v<T, ts::Restart>) {
          return s.handle_restart(msg.client, msg.request_id);
        } else if constexpr (std::is_same_v<T, ts::StateCleared>) {
          return s.handle_state_cleared(msg.worker, msg.data_count, msg.spilled_count);
        } else if constexpr (std::is_same_v<T, ts::RegisterWorker>) {
          return s.handle_register_worker(msg.address, msg.nthreads, msg.memory_bytes, msg.memory_limit,
                                          std::move(msg.instance_type), msg.prior_death);
        } else if constexpr (std::is_same_v<T, ts::RegisterClient>) {
          // A client that registers again is left as it is, with no second add_client. Neither
          // case produces a reply.
          if (!SchedulerStateView(s).clients().contains(msg.client)) s.add_client(msg.client);
          return {};
        } else if constexpr (std::is_same_v<T, ts::ClientReleasesKeys>) {
          return s.handle_client_releases_keys(msg.keys, msg.client);
        } else if constexpr (std::is_same_v<T, ts::CloseWorker>) {
          return s.handle_close_worker(msg.worker, msg.reason);
        } else if constexpr (std::is_same_v<T, ts::PeerDisconnected>) {
          return s.handle_peer_disconnected(msg.peer_id, msg.reason);
        } else if constexpr (std::is_same_v<T, ts::DataReceived>) {
          return s.handle_data_received(msg.keys, msg.from_worker, msg.worker, msg.runs);
        } else if constexpr (std::is_same_v<T, ts::TransferFailed>) {
          return s.handle_transfer_failed(msg.keys, msg.from_worker, msg.to_worker, msg.reason);
        } else if constexpr (std::is_same_v<T, ts::Heartbeat>) {
          return s.handle_heartbeat(msg.worker, std::move(msg.metrics));
        } else if constexpr (std::is_same_v<T, ts::PushedDataFreed>) {
          return s.handle_pushed_data_freed(msg.keys, msg.worker);
        } else if constexpr (std::is_same_v<T, ts::CancelComputeDone>) {
          return s.handle_cancel_compute_done(msg.keys, msg.worker);
        } else if constexpr (std::is_same_v<T, ts::ClientTelemetry>) {
          client_telemetry(s, std::move(msg), sender);
          return {};
        } else {
          // A client closing (its state goes with its connection), state
          // queries and log or span answers: handled on other paths.
          static_assert(std::is_same_v<T, ts::ClientClosed> || std::is_same_v<T, ts::QueryTaskState> ||
                        std::is_same_v<T, ts::QueryAllTaskStates> || std::is_same_v<T, ts::QueryDumpState> ||
                        std::is_same_v<T, ts::QuerySchedulerState> || std::is_same_v<T, ts::LogsResponse> ||
                        std::is_same_v<T, ts::SpansResponse>);
          return {};
        }
      },
      std::move(message.as_variant()));
}

// The message is taken by value and moved onward, so a caller that moves it in pays for no copy.
// The sender travels as a pointer because null stands for "no connection" in the overloads without
// one.
MessageMaps handle_scheduler_message(SchedulerState& state, SchedulerMessage message, Time now,
                                     const SharedText& sender) {
  MessageMaps out;
  DispatchEntry::dispatch(state, std::move(message), now, &sender, out);
  return out;
}

MessageMaps handle_scheduler_message(SchedulerState& state, SchedulerMessage message, Time now) {
  MessageMaps out;
  DispatchEntry::dispatch(state, std::move(message), now, nullptr, out);
  return out;
}

void handle_scheduler_message(SchedulerState& state, SchedulerMessage message, Time now, const SharedText& sender,
                              MessageMaps& into) {
  DispatchEntry::dispatch(state, std::move(message), now, &sender, into);
}

void handle_scheduler_message(SchedulerState& state, SchedulerMessage message, Time now, MessageMaps& into) {
  DispatchEntry::dispatch(state, std::move(message), now, nullptr, into);
}

namespace {

// This pair is written by submission_input and looked for by set_by_scheduler. Both sides must use
// the same texts, or phases set here would no longer be recognised when the submission ends.
constexpr std::string_view kPhaseSourceKey = "source";
constexpr std::string_view kPhaseSourceScheduler = "scheduler";

// Key and value must match within one entry: "source" with another value does not count, and other
// entries are ignored. Empty metadata gives false.
bool set_by_scheduler(const ActiveClientPhase& phase) {
  return std::ranges::any_of(phase.metadata, [](const auto& entry) {
    return entry.first == kPhaseSourceKey && entry.second == kPhaseSourceScheduler;
  });
}

}  // namespace

MessageMaps handle_submission_input(SchedulerState& state, SubmissionInput input, Time now) {
  return DispatchEntry::submission_input(state, std::move(input), now);
}

MessageMaps DispatchEntry::submission_input(SchedulerState& state, SubmissionInput&& input, Time now) {
  state.set_time(now);
  return std::visit(
      [&state, now](auto&& in) -> MessageMaps {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, inputs::SubmissionPhase>) {
          ActiveClientPhase phase;
          phase.phase = std::move(in.text);
          phase.start_ns = now.now_ns;
          // Without this mark the SubmissionEnded branch would take the phase for the client's own
          // and leave it standing.
          phase.metadata.emplace_back(kPhaseSourceKey, kPhaseSourceScheduler);
          state.set_active_client_phase(in.client, std::move(phase));
          return {};
        } else if constexpr (std::is_same_v<T, inputs::SubmissionEnded>) {
          const auto& phases = state.view().active_client_phases();
          auto it = phases.find(in.client);
          // A client with no phase, for example when no phase text was ever applied, is left
          // alone. The mark is tested on the phase that stands now, so an unmarked one that has
          // replaced the scheduler's is kept.
          if (it != phases.end() && set_by_scheduler(it->second)) state.erase_active_client_phase(in.client);
          return {};
        } else {
          // A further input kind fails to compile here instead of being treated as a graph.
          static_assert(std::is_same_v<T, inputs::ExpandedSubmission>);
          MessageMaps maps = state.ingest_graph(std::move(in.tasks), in.output_keys, in.client, std::move(in.groups));
          // Indexing creates the client's list if the ingestion said nothing to it, so the
          // acknowledgement is queued in either case. Adding it last keeps it behind the
          // ingestion's own messages to that client.
          maps.client_messages[in.client].emplace_back(to_client::SubmissionIngested{in.submission_id});
          return maps;
        }
      },
      std::move(input));
}

ExpiredLeases expire_transfer_leases(SchedulerState& state, Time now, std::uint64_t timeout_ns) {
  return DispatchEntry::expire_transfer_leases(state, now, timeout_ns);
}

// Works in two passes: the loop only reads the state's lease and transfer tables and collects what
// has expired, and the failures are applied once it is over. Applying them inside the loop could
// change the tables being walked.
ExpiredLeases DispatchEntry::expire_transfer_leases(SchedulerState& state, Time now, std::uint64_t timeout_ns) {
  state.set_time(now);
  ExpiredLeases out;
  // The check is given only the interval, so the time has to be set before it. With an interval of
  // 100,000,000 ns, a call 40 ms after a check that ran returns empty results.
  if (!state.start_lease_check(kLeaseCheckIntervalNs)) return out;
  const SchedulerStateView book(state);
  // A timeout of 0 must stop here: every age is at least 0, so the test in the loop would expire
  // all leases.
  if (timeout_ns == 0 || book.pending_transfer_leases().empty()) return out;

  // Grouped per (source, destination), in a fixed order so that one run
  // fails the same groups in the same order every time.
  std::map<std::pair<std::string_view, std::string_view>, ts::TransferFailed> groups;
  std::size_t count = 0;
  for (const auto& [id, start] : book.pending_transfer_leases()) {
    // The times are unsigned, so a lease that starts after `now` would wrap to a huge age and
    // expire at once. With now at 5 s and start at 6 s the age is 0 and the lease stays.
    const std::uint64_t age = now.now_ns > start ? now.now_ns - start : 0;
    if (age < timeout_ns) continue;
    // The source is known only from the transfer's record, so a lease without one cannot be put in
    // a group.
    auto rec = book.pending_transfers().find(id);
    if (rec == book.pending_transfers().end()) continue;
    // A pair already seen returns its existing group, so its keys gather in one failure. The
    // addresses are filled in only when the group is new.
    auto [g, fresh] = groups.try_emplace({rec->second.holder.view(), id.dest.view()});
    if (fresh) {
      g->second.from_worker = rec->second.holder;
      g->second.to_worker = id.dest;
    }
    g->second.keys.push_back(id.key);
    // Counts keys over all groups, not groups, and tests after adding. With 1025 expired leases,
    // 1024 keys are taken and one stays in the table for a later check. A pair may therefore be
    // failed in part.
    if (++count >= kMaxExpiredKeysPerCheck) break;
  }
  if (groups.empty()) return out;

  // Names the configured timeout, not the age of each lease, so one text serves every group:
  // 30,000,000,000 ns reads "30.000s".
  const std::string reason =
      fmt::format("transfer timed out after {:.3f}s without DataReceived or TransferFailed",
                  static_cast<double>(timeout_ns) / 1e9);
  // The group keys borrow texts the failures may release: take the groups
  // out before applying any.
  out.failed.reserve(groups.size());
  for (auto& [_, failure] : groups) {
    failure.reason = reason;
    out.failed.push_back(std::move(failure));
  }
  groups.clear();
  // The failures are read, not moved from, because the caller gets them back in `failed` beside
  // the messages they caused.
  for (const ts::TransferFailed& f : out.failed)
    out.messages.append(state.handle_transfer_failed(f.keys, f.from_worker, f.to_worker, f.reason));
  return out;
}

MessageMaps handle_worker_send_failure(SchedulerState& state, const WorkerAddress& worker, Time now) {
  return DispatchEntry::worker_send_failure(state, worker, now);
}

MessageMaps DispatchEntry::worker_send_failure(SchedulerState& state, const WorkerAddress& worker, Time now) {
  state.set_time(now);
  // A second failure for a worker that is already removed ends here, with no log line and no
  // messages.
  if (!state.is_worker(worker)) return {};
  ZLOG_WARN("lifecycle", "Removing worker {} after scheduler outbound send failure", worker.view());
  // `worker` is read again after the removal, so the caller's reference must not point into
  // records that the removal destroys.
  MessageMaps out = state.remove_worker(worker, SchedulerState::Departure::Lost);
  // A restart waiting for the worker's acknowledgement would wait for ever.
  ClientMessages notices = state.complete_restarts_no_longer_waiting_on(worker);
  // Appended after the removal's messages, so a client that gets both sees the restart notice
  // last. The second part, the workers' messages, is empty.
  if (!notices.empty()) out.append(MessageMaps{std::move(notices), {}});
  return out;
}

// Unlike the calls above, this and the forwards after it take no time and set none, so they can
// run between messages without moving the state's clock.
void record_log(SchedulerState& state, LogEntry entry) { DispatchEntry::record_log(state, std::move(entry)); }
void record_logs(SchedulerState& state, std::vector<LogEntry>& entries) { DispatchEntry::record_logs(state, entries); }
ServerFacts take_server_facts(SchedulerState& state) { return DispatchEntry::take_server_facts(state); }
std::vector<TaskStreamEvent> take_task_stream_events(SchedulerState& state) {
  return DispatchEntry::take_task_stream_events(state);
}
std::map<std::uint64_t, WorkerActivityAccum> take_worker_activity(SchedulerState& state) {
  return DispatchEntry::take_worker_activity(state);
}

}  // namespace zelkor::core::scheduler
