#pragma once
// The client's questions about the whole cluster: the scheduler's diagnostic
// dump, its structured state report, and the size figures of the client's
// summary card. Each runs on the calling thread and blocks until the answer
// comes, the connection is lost or its time limit passes (the caller
// releases the interpreter lock around them).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/backend.hpp"
#include "client/reply_wait.hpp"
#include "client/shared_state.hpp"
#include "core/base/error.hpp"
#include "core/wire/messages/records.hpp"

namespace zelkor::client {

// The scheduler's multi-line diagnostic text. Errors: those of
// query_scheduler, and "Unexpected response" (kFailed) for an answer
// of another kind.
core::Result<std::string> dump_scheduler_state(ClientShared& shared, const ClientBackend& backend,
                                               std::chrono::nanoseconds time_limit = kQueryTimeLimit);

// The structured report with every task (or, when `keys` is not empty, the
// listed keys that exist, in list order) and, when `include_workers`, every
// worker. Errors as dump_scheduler_state.
core::Result<core::SchedulerStateInfo> query_scheduler_state(ClientShared& shared, const ClientBackend& backend,
                                                             std::vector<core::TaskKey> keys, bool include_workers,
                                                             std::chrono::nanoseconds time_limit = kQueryTimeLimit);

// How long the summary card waits for its figures.
inline constexpr std::chrono::seconds kClusterSizeWait{1};

// The cluster's size figures (worker count, thread and memory totals; no
// task or worker rows), or nothing when the scheduler cannot be asked or
// does not answer within `wait`: a card must not keep a notebook waiting.
std::optional<core::SchedulerStateInfo> query_cluster_size(ClientShared& shared, const ClientBackend& backend,
                                                           std::chrono::nanoseconds wait = kClusterSizeWait);

}  // namespace zelkor::client
