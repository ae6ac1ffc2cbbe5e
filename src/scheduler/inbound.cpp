/*
 * Applies the messages that arrive from a peer to the scheduler's state, one chunk at a time.
 * handle_message_batch stops at once if the state has failed before; otherwise apply_message_batch
 * coalesces the chunk, lets route apply each message, and only then starts the deferred work and
 * queues the outbound messages. ChunkOutput collects what route leaves for that second step. Along
 * the way, timers charge the time spent to the counters of server_busy.
 */
#include "scheduler/inbound.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "core/scheduler/dispatch.hpp"
#include "scheduler/aggregate_metrics.hpp"
#include "scheduler/completion.hpp"
#include "scheduler/busy_counters.hpp"
#include "scheduler/coalesce.hpp"
#include "scheduler/queries.hpp"
#include "scheduler/replies.hpp"

namespace zelkor::scheduler {

namespace {

namespace ts = core::to_scheduler;
using Clock = std::chrono::steady_clock;

// Adds the time since `start` to `counter` when it goes out of scope.
class BusyTimer {
 public:
  // A null counter is allowed and makes the timer do nothing.
  explicit BusyTimer(core::TimedCounter* counter) : counter_(counter), start_(Clock::now()) {}
  ~BusyTimer() {
    if (counter_ != nullptr) counter_->add_since(start_);
  }
  // A copy would add the same stretch of time a second time when it is destroyed.
  BusyTimer(const BusyTimer&) = delete;
  BusyTimer& operator=(const BusyTimer&) = delete;

 private:
  core::TimedCounter* counter_;
  Clock::time_point start_;
};

// One chunk's outbound maps and deferred work.
struct ChunkOutput {
  // Filled by route and emptied by apply_message_batch after the state work: submissions and
  // replies become tasks of their own, while the maps are queued for sending together.
  MessageMaps maps;
  std::vector<ExpressionSubmission> submissions;
  std::vector<core::Message> replies;
};

// Applies one coalesced message to the state.
void route(const ServerParts& parts, const core::SharedText& peer, core::Message&& message, ChunkOutput& out) {
  // The branches differ in who handles the message and which counter pays for it. Log lines come
  // before the handler call in each branch, because the handler takes the message by move and the
  // pointers into it are then no longer good to read.
  SchedulerState& state = *parts.state;
  ServerBusy& busy = server_busy();
  auto* inbound = std::get_if<core::ToScheduler>(&message);
  // Anything that is not addressed to the scheduler type goes to the general handler and is
  // charged as other work.
  if (inbound == nullptr) {
    BusyTimer timer(&busy.scheduler_other_ns);
    out.maps.append(handle_message_inner(state, peer, std::move(message), out.replies, time_now()));
    return;
  }
  core::SchedulerMessage& m = inbound->msg;
  if (auto* graph = std::get_if<ts::UpdateGraph>(&m)) {
    // Ingestion keeps its own busy counter.
    ZLOG_DEBUG("scheduling", "UpdateGraph: {} tasks, {} keys from {}", graph->tasks.size(), graph->keys.size(),
               graph->client.view());
    out.maps.append(core::scheduler::handle_scheduler_message(state, std::move(m), time_now(), peer));
  } else if (auto* expr = std::get_if<ts::SubmitExpression>(&m)) {
    // Nothing is applied to the state yet. The expression's bytes and the client are moved out,
    // and the answer is worked out in a task started after the whole chunk is applied.
    out.submissions.push_back(ExpressionSubmission{core::SharedBytes(std::move(expr->expr)),
                                                   expr->output_key_fingerprint, expr->submission_id,
                                                   std::move(expr->client)});
  } else if (auto* finished = std::get_if<ts::TasksFinished>(&m)) {
    ZLOG_DEBUG("scheduling", "TasksFinished: {} tasks from {}", finished->tasks.size(), finished->worker.view());
    out.maps.append(core::scheduler::handle_scheduler_message(state, std::move(m), time_now(), peer));
    // Must follow the handler, so that the check sees the tasks that have just finished.
    check_completion(state);
  } else if (auto* data = std::get_if<ts::DataForClients>(&m)) {
    BusyTimer timer(&busy.scheduler_other_ns);
    ZLOG_DEBUG("scheduling", "DataForClients: {} items", data->data.size());
    out.maps.append(core::scheduler::handle_scheduler_message(state, std::move(m), time_now(), peer));
  } else if (std::holds_alternative<ts::ClientReleasesKeys>(m)) {
    BusyTimer timer(&busy.scheduler_release_ns);
    out.maps.append(core::scheduler::handle_scheduler_message(state, std::move(m), time_now(), peer));
  } else if (auto* logs = std::get_if<ts::LogsResponse>(&m)) {
    BusyTimer timer(&busy.scheduler_observability_ns);
    ZLOG_DEBUG("zelkor_scheduler", "Received LogsResponse from {} with {} logs", logs->worker.view(),
               logs->logs.size());
    // The answer goes to the waiters of a pending log query and adds nothing to the outbound maps.
    deliver_answer(*parts.log_query_waiters, std::move(*logs));
  } else if (auto* spans = std::get_if<ts::SpansResponse>(&m)) {
    BusyTimer timer(&busy.scheduler_observability_ns);
    ZLOG_DEBUG("zelkor_scheduler", "Received SpansResponse from {} with {} spans", spans->worker.view(),
               spans->spans.size());
    deliver_answer(*parts.span_query_waiters, std::move(*spans));
  } else {
    core::TimedCounter* counter = &busy.scheduler_other_ns;
    // The counter is picked before the call because m refers into message, which is moved away as
    // a whole below.
    if (is_state_query(m)) {
      counter = &busy.scheduler_query_ns;
    } else if (std::holds_alternative<ts::Heartbeat>(m)) {
      counter = &busy.scheduler_heartbeat_ns;
    } else if (std::holds_alternative<ts::ClientTelemetry>(m)) {
      counter = &busy.scheduler_client_telemetry_ns;
    } else if (auto* gone = std::get_if<ts::PeerDisconnected>(&m)) {
      // What was still queued for the peer goes with its sender.
      parts.senders->remove_peer(gone->peer_id);
    }
    BusyTimer timer(counter);
    out.maps.append(handle_message_inner(state, peer, std::move(message), out.replies, time_now()));
  }
}

// Carries out what the state's handlers left for the server: lines for
// standard error (one fwrite each, so concurrent writers cannot split one)
// and fresh aggregate figures after the workers' figures changed, so the
// reporting threads see the cluster as of the latest heartbeat.
void apply_server_facts(SchedulerState& state) {
  // Taking the facts removes them from the state, so a line is printed once.
  core::scheduler::ServerFacts facts = state.take_server_facts();
  for (const std::string& line : facts.stderr_lines) std::fwrite(line.data(), 1, line.size(), stderr);
  if (facts.worker_figures_changed) update_aggregate_metrics(state);
}

void apply_message_batch(const ServerParts& parts, const core::SharedText& peer, std::vector<core::Message> chunk,
                         comm::server::ConnectionManager& connections) {
  // From here on the coalesced list counts, which may hold fewer messages than arrived.
  auto coalesced = batch_inbound_scheduler_messages(std::move(chunk));
  ChunkOutput out;
  {
    // This timer encloses the ones inside route, so their time is part of scheduler_busy_ns as
    // well; adding them to it would count it twice. The block ends before tasks are spawned and
    // messages queued, which keeps that work out of the figure.
    BusyTimer chunk_timer(&server_busy().scheduler_busy_ns);
    for (auto& message : coalesced) route(parts, peer, std::move(message), out);
    coalesced.clear();
    // Once per chunk, after all its messages: several heartbeats in one chunk cost a single
    // refresh of the aggregates.
    apply_server_facts(*parts.state);
    // Leases are checked with every chunk, whatever it contained, and the resulting messages leave
    // together with the chunk's own.
    out.maps.append(expire_pending_transfer_leases(*parts.state, parts.settings.periodic, stall_snapshot_cell(),
                                                   time_now(), core::wall_clock_now_ns()));
  }

  if (!out.submissions.empty()) {
    // The task may outlast the server's connections; a weak pointer does not keep the manager
    // alive for it.
    std::weak_ptr<comm::server::ConnectionManager> server = connections.shared_from_this();
    for (auto& submission : out.submissions)
      parts.tasks->spawn(answer_expression_submission(parts, server, std::move(submission)));
  }
  if (!out.replies.empty()) {
    // A peer without a connection gets no answer.
    if (auto connection = connections.connection(peer)) {
      // Each task holds the connection found above, so all replies of the chunk go to the same
      // one.
      for (auto& reply : out.replies) parts.tasks->spawn(send_query_reply(std::move(reply), connection, peer));
    }
  }
  if (!out.maps.empty()) {
    BusyTimer timer(&server_busy().scheduler_queue_outbound_ns);
    parts.senders->queue_messages(connections, std::move(out.maps));
  }
}

}  // namespace

// A failed validation thrown while the chunk is applied skips the rest of it, and maps collected
// up to then are dropped unsent. Only this exception is turned into the fatal state; others pass
// on to the caller.
void handle_message_batch(const ServerParts& parts, const core::SharedText& peer, std::vector<core::Message> chunk,
                          comm::server::ConnectionManager& connections) {
  // A state that failed its validation is not to be trusted: nothing more
  // is applied to it, and the scheduler stops.
  if (parts.fatal->failed()) return;
  try {
    apply_message_batch(parts, peer, std::move(chunk), connections);
  } catch (const core::scheduler::StateValidationFailed& failure) {
    parts.fatal->fail(failure.what());
  }
}

// The handler owns its copy of the parts, but their members point to shared objects, so every
// batch works on the same state.
comm::server::MessageBatchHandler create_batch_handler(ServerParts parts) {
  return [parts = std::move(parts)](const core::SharedText& peer, std::vector<core::Message> chunk,
                                    comm::server::ConnectionManager& connections) {
    handle_message_batch(parts, peer, std::move(chunk), connections);
  };
}

}  // namespace zelkor::scheduler
