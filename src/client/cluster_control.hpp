#pragma once
// Acting on the cluster as a whole from a client: the soft, global restart
// (every worker clears its state, every client's futures become invalid)
// and the request to close one worker. Both run on the calling thread.

#include <string>

#include "client/backend.hpp"
#include "client/shared_state.hpp"
#include "core/base/error.hpp"
#include "core/base/types.hpp"

namespace zelkor::client {

// Asks the scheduler to restart the cluster and waits until every worker
// has acknowledged it, at most `timeout_seconds` (plus one wait slice). On
// success the client starts a new generation: its older futures are
// cancelled, its results and first error are gone, batch waiters wake, and
// the spans recorded in this process are dropped. Errors, each leaving the
// client's state as it was: "<name> must be a finite number of seconds ..."
// (kInvalidArgument) for a time-out that is no duration; the queue's text
// (kFailed); "client.restart() did not complete within <seconds>s"
// (kTimedOut); "Connection to scheduler closed before restart completed"
// with the disconnect suffix and a full stop (kConnectionLost).
core::Result<void> restart_cluster(ClientShared& shared, const ClientBackend& backend, double timeout_seconds);

// Queues the request to close `worker`; nothing checks that it exists.
// Error: a lost connection (kConnectionLost).
core::Result<void> request_close_worker(const ClientShared& shared, const ClientBackend& backend,
                                        core::WorkerAddress worker,
                                        std::string reason);

}  // namespace zelkor::client
