/*
 * Delivers two kinds of reply to clients. A query's answer is sent straight on the connection it
 * is given, under a time limit, and a failed send is only logged. An expression submission is
 * expanded on the blocking pool, compared with the fingerprint the client sent, and only then
 * ingested into the state. Its outcome, success or failure, leaves through the outbound senders as
 * a message to the submitting client.
 */
#include "scheduler/replies.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "comm/server/connection_manager.hpp"
#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "runtime/blocking_pool.hpp"
#include "scheduler/sender_clock.hpp"

namespace zelkor::scheduler {

namespace {

core::Bytes utf8_bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

// The weak pointer lets a submission finish after the connection manager is gone; its messages are
// then dropped.
void queue_for_client(const std::weak_ptr<comm::server::ConnectionManager>& connections, const ServerParts& parts,
                      MessageMaps maps) {
  auto server = connections.lock();
  if (!server || maps.empty()) return;
  parts.senders->queue_messages(*server, std::move(maps));
}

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
  // Kept in an optional so that reset() can end it as soon as the send completes or times out,
  // before any logging.
  std::optional<SenderFlushClock> clock(std::in_place);
  auto send = connection->send(std::move(reply));
  auto outcome = co_await complete_within(std::move(send), kQueryReplyLimit);
  clock.reset();
  // Two layers: an empty outer optional means the time limit passed, while a present outcome can
  // still hold the send's own error.
  if (!outcome) {
    ZLOG_DEBUG("client", "query response send to {} timed out", peer.view());
  } else if (!*outcome) {
    ZLOG_DEBUG("client", "query response send to {} failed: {}", peer.view(), outcome->error().debug_text());
  }
}

// The parameters are taken by value because the coroutine suspends during the expansion and uses
// them afterwards.
Async<void> answer_expression_submission(ServerParts parts, std::weak_ptr<comm::server::ConnectionManager> connections,
                                         ExpressionSubmission submission) {
  std::string failure;
  bool fallback = true;
  if (!parts.expander) {
    failure = kNoExpanderText;
  } else {
    // The closure captures its own expander pointer and expression, so the work on the pool thread
    // does not reach into this coroutine's frame.
    auto expand = runtime::run_blocking(
        [expander = parts.expander, expr = submission.expr]() { return expander->expand(expr, [](std::string) {}); });
    auto expanded = co_await std::move(expand);
    // The outer error means the expansion task itself failed, and the client is told not to fall
    // back; the inner one is the expander's own error, which carries its recoverable flag.
    if (!expanded) {
      failure = "expression expansion task panicked: " + expanded.error().message;
      fallback = false;
    } else if (!*expanded) {
      failure = expanded->error().message;
      fallback = expanded->error().recoverable;
    } else {
      ExpansionOutput& out = **expanded;
      ZLOG_DEBUG("scheduling", "SubmitExpression: expanded to {} tasks, {} keys from {}", out.tasks.size(),
                 out.output_keys.size(), submission.client.view());
      // Compared before the state is touched, so a mismatch in either count or digest ingests
      // nothing and the client is told to fall back.
      const auto derived = core::OutputKeyFingerprint::from_keys(out.output_keys);
      if (derived.count != submission.fingerprint.count || derived.digest != submission.fingerprint.digest) {
        const std::string message = fmt::format(
            "expression output-key fingerprint mismatch: client requested {}, scheduler derived {}; falling back",
            core::to_text(submission.fingerprint), core::to_text(derived));
        ZLOG_WARN("scheduling", "SubmitExpression from {} failed: {}", submission.client.view(), message);
        queue_for_client(connections, parts, submission_failed(submission, message, true));
        co_return;
      }
      // Set after the await, so the state works with the time of ingestion and not the time before
      // the expansion.
      parts.state->set_time(time_now());
      MessageMaps maps = parts.state->ingest_graph(std::move(out.tasks), out.output_keys, submission.client,
                                                   core::scheduler::GroupArg(std::move(out.groups)));
      // Appended after whatever ingest_graph put in the same client's list, so the acknowledgement
      // comes last in it.
      maps.client_messages[submission.client].emplace_back(
          core::to_client::SubmissionIngested{submission.submission_id});
      queue_for_client(connections, parts, std::move(maps));
      co_return;
    }
  }
  ZLOG_WARN("scheduling", "SubmitExpression from {} failed (recoverable={}): {}", submission.client.view(), fallback,
            failure);
  queue_for_client(connections, parts, submission_failed(submission, failure, fallback));
}

}  // namespace zelkor::scheduler
