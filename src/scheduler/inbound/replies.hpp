#pragma once
// Work that leaves an inbound chunk as a task of its own, started after the
// chunk has been applied: the answer to a state query, written straight to
// the asking peer's connection, and the handling of an expression
// submission, whose expansion runs off the event loop.

#include <chrono>
#include <cstdint>
#include <memory>

#include "comm/comm.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/base/shared_text.hpp"
#include "core/wire/messages/message.hpp"
#include "scheduler/inbound/inbound_parts.hpp"

namespace zelkor::comm::server {
class ConnectionManager;
}

namespace zelkor::scheduler {

// How long the answer to a state query may take to be written.
inline constexpr std::chrono::seconds kQueryReplyLimit{5};

// Sends one query answer on `connection`, within kQueryReplyLimit, beside
// (not behind) the peer's sender task. A failure is only logged; nothing is
// retried.
Async<void> send_query_reply(core::Message reply, std::shared_ptr<comm::Comm> connection, core::SharedText peer);

struct ExpressionSubmission {
  core::SharedBytes expr;
  core::OutputKeyFingerprint fingerprint;  // of the output keys the client expects
  std::uint64_t submission_id = 0;
  core::ClientId client;
};

// The refusal text when no expander is installed.
inline constexpr std::string_view kNoExpanderText =
    "scheduler does not support expression submission (no expander configured)";

// Answers one submission: expands it with the installed expander on the
// blocking pool, checks the output keys against the client's fingerprint,
// ingests the graph and acknowledges it (SubmissionIngested after whatever
// the ingestion said to the client), or answers SubmissionFailed.
Async<void> answer_expression_submission(InboundParts parts, std::weak_ptr<comm::server::ConnectionManager> connections,
                                         ExpressionSubmission submission);

}  // namespace zelkor::scheduler
