#include "scheduler/inbound/inbound.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "core/scheduler/dispatch.hpp"
#include "scheduler/summary/aggregate_metrics.hpp"
#include "scheduler/summary/completion.hpp"
#include "scheduler/summary/busy_counters.hpp"
#include "scheduler/inbound/coalesce.hpp"
#include "scheduler/inbound/queries.hpp"
#include "scheduler/inbound/replies.hpp"
#include "scheduler/parts/state_time.hpp"
#include "scheduler/stall/stall_snapshot.hpp"

namespace zelkor::scheduler {

namespace {

namespace ts = core::to_scheduler;
using Clock = std::chrono::steady_clock;

// Adds the time since `start` to `counter` when it goes out of scope.
class BusyTimer {
 public:
  explicit BusyTimer(core::TimedCounter* counter) : BusyTimer(counter, Clock::now()) {}
  BusyTimer(core::TimedCounter* counter, Clock::time_point start) : counter_(counter), start_(start) {}
  ~BusyTimer() {
    if (counter_ != nullptr) counter_->add_since(start_);
  }
  BusyTimer(const BusyTimer&) = delete;
  BusyTimer& operator=(const BusyTimer&) = delete;

 private:
  core::TimedCounter* counter_;
  Clock::time_point start_;
};

// One chunk's outbound maps and deferred work.
struct ChunkOutput {
  MessageMaps maps;
  std::vector<ExpressionSubmission> submissions;
  std::vector<core::Message> replies;
};

// The one switch a message from a peer goes through. What needs input or
// output stays on the server: an expression submission and the answer to a
// state query leave as tasks after the chunk, a worker's log or span answer
// goes to the query waiting for it, a departing peer's sender is dropped.
// Everything else goes to the core's dispatch, the one entry that changes
// the state. Each kind counts its time under its own counter.
void route(const InboundParts& parts, const core::SharedText& peer, core::Message&& message, ChunkOutput& out) {
  SchedulerState& state = *parts.state;
  ServerBusy& busy = server_busy();
  auto* inbound = std::get_if<core::ToScheduler>(&message);
  if (inbound == nullptr) {
    BusyTimer timer(&busy.scheduler_other_ns);
    ZLOG_WARN("lifecycle", "Scheduler received non-scheduler message from {}", peer.view());
    return;
  }
  core::SchedulerMessage& m = inbound->msg;
  // Applies `m` to the state, its time counted under `counter` (none: the
  // handler keeps its own).
  auto to_core = [&](core::TimedCounter* counter) {
    // One clock reading starts the timer and dates the change.
    const auto start = Clock::now();
    BusyTimer timer(counter, start);
    core::scheduler::handle_scheduler_message(state, std::move(m), time_at(start), peer, out.maps);
  };
  std::visit(
      [&](auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, ts::SubmitExpression>) {
          out.submissions.push_back(ExpressionSubmission{core::SharedBytes(std::move(msg.expr)),
                                                         msg.output_key_fingerprint, msg.submission_id,
                                                         std::move(msg.client)});
        } else if constexpr (std::is_same_v<T, ts::LogsResponse>) {
          BusyTimer timer(&busy.scheduler_observability_ns);
          ZLOG_DEBUG("zelkor_scheduler", "Received LogsResponse from {} with {} logs", msg.worker.view(),
                     msg.logs.size());
          deliver_answer(*parts.log_query_waiters, std::move(msg));
        } else if constexpr (std::is_same_v<T, ts::SpansResponse>) {
          BusyTimer timer(&busy.scheduler_observability_ns);
          ZLOG_DEBUG("zelkor_scheduler", "Received SpansResponse from {} with {} spans", msg.worker.view(),
                     msg.spans.size());
          deliver_answer(*parts.span_query_waiters, std::move(msg));
        } else if constexpr (kIsStateQuery<T>) {
          // Read only: the answer changes nothing.
          BusyTimer timer(&busy.scheduler_query_ns);
          out.replies.emplace_back(core::QueryResponse{answer_state_query(state, m, time_now().mono_ns)});
        } else if constexpr (std::is_same_v<T, ts::UpdateGraph>) {
          // Ingestion keeps its own busy counter.
          ZLOG_DEBUG("scheduling", "UpdateGraph: {} tasks, {} keys from {}", msg.tasks.size(), msg.keys.size(),
                     msg.client.view());
          to_core(nullptr);
        } else if constexpr (std::is_same_v<T, ts::TasksFinished>) {
          ZLOG_DEBUG("scheduling", "TasksFinished: {} tasks from {}", msg.tasks.size(), msg.worker.view());
          to_core(nullptr);
          check_completion(state);
        } else if constexpr (std::is_same_v<T, ts::DataForClients>) {
          ZLOG_DEBUG("scheduling", "DataForClients: {} items", msg.data.size());
          to_core(&busy.scheduler_other_ns);
        } else if constexpr (std::is_same_v<T, ts::ClientReleasesKeys>) {
          to_core(&busy.scheduler_release_ns);
        } else if constexpr (std::is_same_v<T, ts::Heartbeat>) {
          to_core(&busy.scheduler_heartbeat_ns);
        } else if constexpr (std::is_same_v<T, ts::ClientTelemetry>) {
          to_core(&busy.scheduler_client_telemetry_ns);
        } else if constexpr (std::is_same_v<T, ts::RegisterWorker>) {
          ZLOG_INFO("lifecycle", "Worker {} registered (conn: {})", msg.address.view(), peer.view());
          to_core(&busy.scheduler_other_ns);
        } else if constexpr (std::is_same_v<T, ts::RegisterClient>) {
          ZLOG_INFO("lifecycle", "Client {} registered (conn: {})", msg.client.view(), peer.view());
          to_core(&busy.scheduler_other_ns);
        } else if constexpr (std::is_same_v<T, ts::PeerDisconnected>) {
          // What was still queued for the peer goes with its sender.
          parts.senders->remove_peer(msg.peer_id);
          to_core(&busy.scheduler_other_ns);
        } else {
          to_core(&busy.scheduler_other_ns);
        }
      },
      m.as_variant());
}

// Carries out what the state's handlers left for the server: lines for
// standard error (one fwrite each, so concurrent writers cannot split one)
// and fresh aggregate figures after the workers' figures changed, so the
// reporting threads see the cluster as of the latest heartbeat.
void apply_server_facts(SchedulerState& state) {
  core::scheduler::ServerFacts facts = core::scheduler::take_server_facts(state);
  for (const std::string& line : facts.stderr_lines) std::fwrite(line.data(), 1, line.size(), stderr);
  if (facts.worker_figures_changed) update_aggregate_metrics(state);
}

void apply_message_batch(const InboundParts& parts, const core::SharedText& peer, std::vector<core::Message> chunk,
                         comm::server::ConnectionManager& connections) {
  auto coalesced = batch_inbound_scheduler_messages(std::move(chunk));
  ChunkOutput out;
  {
    BusyTimer chunk_timer(&server_busy().scheduler_busy_ns);
    for (auto& message : coalesced) route(parts, peer, std::move(message), out);
    coalesced.clear();
    apply_server_facts(*parts.state);
    out.maps.append(expire_pending_transfer_leases(*parts.state, parts.periodic, stall_snapshot_cell(),
                                                   time_now(), core::wall_clock_now_ns()));
  }

  if (!out.submissions.empty()) {
    std::weak_ptr<comm::server::ConnectionManager> server = connections.shared_from_this();
    for (auto& submission : out.submissions)
      parts.tasks->spawn(answer_expression_submission(parts, server, std::move(submission)));
  }
  if (!out.replies.empty()) {
    // A peer without a connection gets no answer.
    if (auto connection = connections.connection(peer)) {
      for (auto& reply : out.replies) parts.tasks->spawn(send_query_reply(std::move(reply), connection, peer));
    }
  }
  if (!out.maps.empty()) {
    BusyTimer timer(&server_busy().scheduler_queue_outbound_ns);
    parts.senders->queue_messages(connections, std::move(out.maps));
  }
}

}  // namespace

void handle_message_batch(const InboundParts& parts, const core::SharedText& peer, std::vector<core::Message> chunk,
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

comm::server::MessageBatchHandler create_batch_handler(InboundParts parts) {
  return [parts = std::move(parts)](const core::SharedText& peer, std::vector<core::Message> chunk,
                                    comm::server::ConnectionManager& connections) {
    handle_message_batch(parts, peer, std::move(chunk), connections);
  };
}

}  // namespace zelkor::scheduler
