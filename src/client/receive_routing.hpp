#pragma once
// How the receive task files one batch of the scheduler's messages into the
// client's shared state. Runs on the connection thread; takes each table's
// lock only for its own operation, but holds the client's unapplied releases
// over passes 2 to 4, so that a future let go of meanwhile either finds its
// run's outcome filed (and drops it) or has it dropped as pending.
//
// Pass 1, in message order: query replies go to their waiters at once (a
// reply with no waiter is dropped), notices to this client are collected,
// anything else is dropped. Pass 2, over the notices: results, errors and
// in-memory keys are listed; acknowledgements of submissions and restarts go
// to their waiters; a cluster restart starts a new generation and voids what
// the batch listed before it; a refused registration marks the client
// disconnected with the scheduler's reason. Pass 3 stores the listed results under one
// lock; pass 4 keeps the first error and sets the signals of the listed keys,
// then wakes the batch waiters once.

#include <vector>

#include "client/shared_state.hpp"
#include "core/wire/messages/message.hpp"

namespace zelkor::client {

void route_received_batch(ClientShared& shared, std::vector<core::Message> batch);

// Pass 1 alone: answers the query replies and returns the client notices.
std::vector<core::ClientMessage> answer_queries(ClientShared& shared, std::vector<core::Message> batch);

}  // namespace zelkor::client
