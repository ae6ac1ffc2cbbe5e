/*
 * Puts questions about the whole cluster to the scheduler and unpacks the answers. Each function
 * hands query_scheduler a builder that makes the request around the id it is given, and
 * expect_answer then narrows the reply to the one kind that fits. The dump and state queries pass
 * errors on, while query_cluster_size turns any failure into an empty result.
 */
#include "client/state_queries.hpp"

#include <utility>
#include <variant>

#include "core/base/error.hpp"

namespace zelkor::client {

namespace {

namespace ts = core::to_scheduler;
namespace qr = core::query_response;

template <class Answer>
core::Result<Answer> expect_answer(core::Result<core::SchedulerQueryResponse> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  // get_if gives null when the reply holds another kind of answer, so a mismatch becomes an error
  // value and not an exception.
  auto* answer = std::get_if<Answer>(&reply->as_variant());
  if (answer == nullptr) return core::fail("Unexpected response", core::ErrorCode::kFailed);
  return std::move(*answer);
}

}  // namespace

core::Result<std::string> dump_scheduler_state(ClientShared& shared, const ClientBackend& backend,
                                               std::chrono::nanoseconds time_limit) {
  auto answer = expect_answer<qr::DumpState>(query_scheduler(
      shared, backend, [](std::uint64_t id) -> core::SchedulerMessage { return ts::QueryDumpState{id}; },
      time_limit));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->dump);
}

core::Result<core::SchedulerStateInfo> query_scheduler_state(ClientShared& shared, const ClientBackend& backend,
                                                             std::vector<core::TaskKey> keys, bool include_workers,
                                                             std::chrono::nanoseconds time_limit) {
  auto answer = expect_answer<qr::SchedulerState>(query_scheduler(
      shared, backend,
      [&keys, include_workers](std::uint64_t id) -> core::SchedulerMessage {
        // The keys are moved into the request, so this builder must run at most once: a second run
        // would send a list without them, which asks for every task.
        return ts::QuerySchedulerState{id, std::move(keys), true, include_workers};
      },
      time_limit));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->state);
}

std::optional<core::SchedulerStateInfo> query_cluster_size(ClientShared& shared, const ClientBackend& backend,
                                                           std::chrono::nanoseconds wait) {
  auto answer = expect_answer<qr::SchedulerState>(query_scheduler(
      shared, backend,
      [](std::uint64_t id) -> core::SchedulerMessage { return ts::QuerySchedulerState{id, {}, false, false}; },
      wait));
  // A lost connection, a passed time limit and an answer of the wrong kind all end here alike; the
  // error text is dropped.
  if (!answer) return std::nullopt;
  return std::move(answer->state);
}

}  // namespace zelkor::client
