/*
 * Runs two jobs that outlive the inbound chunk that started them. One writes a query answer to a
 * peer's connection under a time limit. The other turns a submitted expression into messages for
 * its client: a guard is armed first, the expander runs on the blocking pool while a forwarder
 * task records its phase texts, and the resulting graph goes to the scheduler state. Every refusal
 * becomes a SubmissionFailed for the same submission id, and the messages leave through the
 * senders if the connection manager still exists.
 */
#include "scheduler/inbound/replies.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "comm/server/connection_manager.hpp"
#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "core/scheduler/dispatch.hpp"
#include "core/scheduler/state.hpp"
#include "runtime/blocking_pool.hpp"
#include "scheduler/outbound/sender_clock.hpp"
#include "scheduler/parts/state_time.hpp"
#include "scheduler/inbound/submission_phases.hpp"

namespace zelkor::scheduler {

namespace {

core::Bytes utf8_bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

// Builds maps holding a single SubmissionFailed for the submitting client. The fallback flag
// travels with it unchanged, so each caller decides what the client is told.
MessageMaps submission_failed(const ExpressionSubmission& s, std::string_view message, bool fallback) {
  MessageMaps maps;
  maps.client_messages[s.client].emplace_back(
      core::to_client::SubmissionFailed{s.submission_id, utf8_bytes(message), fallback});
  return maps;
}

}  // namespace

Async<void> send_query_reply(core::Message reply, std::shared_ptr<comm::Comm> connection, core::SharedText peer) {
  std::optional<core::SpanGuard> span;
  if (core::tracing_enabled()) span.emplace(core::open_recording_span("scheduler.sender.flush_query", 0, 0));
  // Held in an optional so that reset() can end it as soon as the send has finished or timed out,
  // leaving the logging below out of the measured time.
  std::optional<SenderFlushClock> clock(std::in_place);
  auto send = connection->send(std::move(reply));
  auto outcome = co_await complete_within(std::move(send), kQueryReplyLimit);
  clock.reset();
  // The result has two layers: an empty outer one means the limit ran out, while an error in the
  // inner one means the send itself failed in time.
  if (!outcome) {
    ZLOG_DEBUG("client", "query response send to {} timed out", peer.view());
  } else if (!*outcome) {
    ZLOG_DEBUG("client", "query response send to {} failed: {}", peer.view(), outcome->error().debug_text());
  }
}

namespace {

// Runs the forwarder of the expander's phase texts in the scheduler's task
// set; the returned receiver yields once the forwarder has recorded every
// text (or closes when it could not run).
runtime::Receiver<bool> start_phase_forwarder(const InboundParts& parts, runtime::Receiver<std::string> phases,
                                              const core::ClientId& client) {
  auto [done_tx, done_rx] = runtime::unbounded_queue<bool>();
  // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
  // the coroutine frame, whereas captures would live in this temporary closure, which is gone
  // before a suspended coroutine resumes.
  parts.tasks->spawn([](runtime::Receiver<std::string> phases, std::shared_ptr<SchedulerState> state,
                        core::ClientId client, runtime::Sender<bool> done) -> Async<void> {
    co_await forward_phases(std::move(phases), std::move(state), std::move(client));
    done.send_now(true);
  }(std::move(phases), parts.state, client, std::move(done_tx)));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(done_rx);
}

// The messages that answer one submission.
Async<MessageMaps> expand_and_ingest(const InboundParts& parts, const ExpressionSubmission& submission) {
  if (!parts.expander) {
    ZLOG_WARN("scheduling", "SubmitExpression from {} failed (recoverable=true): {}", submission.client.view(),
              kNoExpanderText);
    co_return submission_failed(submission, kNoExpanderText, true);
  }
  auto [report, phases] = phase_channel();
  // Started before the expansion, so that phase texts show up while the expander is still working
  // rather than all at its end.
  runtime::Receiver<bool> forwarded = start_phase_forwarder(parts, std::move(phases), submission.client);
  // The reporter goes with the call, so the forwarder ends once the
  // expander has returned (or thrown).
  auto expand = runtime::run_blocking([expander = parts.expander, expr = submission.expr,
                                       report = std::move(report)]() mutable {
    // Moving the reporter into a local ends its life with this call, also when expand() throws.
    // Left in the closure, it would keep the phase queue open for as long as the closure exists.
    const PhaseReporter reporter = std::move(report);
    return expander->expand(expr, reporter);
  });
  auto expanded = co_await std::move(expand);
  // Waits for the last phase text to be recorded. Otherwise a late text could set the client's
  // phase again after the guard had cleared it, and it would stay. The received value is ignored,
  // since a closed queue also means that no more texts will come.
  co_await forwarded.recv();

  std::string failure;
  bool fallback = false;
  // The outer error means the call threw on the pool, and fallback stays false for it. The inner
  // error is the expander's own refusal, which brings its own recoverable flag.
  if (!expanded) {
    failure = "expression expansion task panicked: " + expanded.error().message;
  } else if (!*expanded) {
    failure = expanded->error().message;
    fallback = expanded->error().recoverable;
  } else {
    ExpansionOutput& out = **expanded;
    ZLOG_DEBUG("scheduling", "SubmitExpression: expanded to {} tasks, {} keys from {}", out.tasks.size(),
               out.output_keys.size(), submission.client.view());
    // Has to be computed before output_keys is moved into the input below. Checking it before
    // ingestion also means that a mismatch leaves none of this graph in the scheduler state.
    const auto derived = core::OutputKeyFingerprint::from_keys(out.output_keys);
    if (derived != submission.fingerprint) {
      const std::string message = fmt::format(
          "expression output-key fingerprint mismatch: client requested {}, scheduler derived {}; falling back",
          core::to_text(submission.fingerprint), core::to_text(derived));
      ZLOG_WARN("scheduling", "SubmitExpression from {} failed: {}", submission.client.view(), message);
      co_return submission_failed(submission, message, true);
    }
    co_return core::scheduler::handle_submission_input(
        *parts.state,
        core::scheduler::inputs::ExpandedSubmission{std::move(out.tasks), std::move(out.output_keys),
                                                    core::scheduler::GroupArg(std::move(out.groups)),
                                                    submission.client, submission.submission_id},
        time_now());
  }
  ZLOG_WARN("scheduling", "SubmitExpression from {} failed (recoverable={}): {}", submission.client.view(), fallback,
            failure);
  co_return submission_failed(submission, failure, fallback);
}

}  // namespace

// The arguments are taken by value so that they live in this coroutine's frame, which is what lets
// expand_and_ingest borrow them by reference across its suspensions. The weak pointer keeps a
// running submission from holding the connection manager alive.
Async<void> answer_expression_submission(InboundParts parts, std::weak_ptr<comm::server::ConnectionManager> connections,
                                         ExpressionSubmission submission) {
  // Shared by the normal path and the guard. It captures copies, so the guard's copy works on its
  // own; if the manager has gone, the messages are dropped.
  auto queue = [connections, senders = parts.senders](MessageMaps maps) {
    auto server = connections.lock();
    if (server && !maps.empty()) senders->queue_messages(*server, std::move(maps));
  };
  // Whatever ends this task, the client hears of its submission.
  SubmissionGuard guard(parts.state, submission.client, submission.submission_id, queue);
  MessageMaps answer = co_await expand_and_ingest(parts, submission);
  // Reached only with an answer in hand, so an exception from the step above leaves the guard
  // armed and its destructor sends the failure. Once disarmed, the guard still clears the phase
  // when this scope ends.
  guard.disarm();
  queue(std::move(answer));
}

}  // namespace zelkor::scheduler
