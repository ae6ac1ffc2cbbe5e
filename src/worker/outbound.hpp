#pragma once
// One message a worker queues for the scheduler. Completions and values for
// clients are kept as their records so that consecutive ones leave merged in
// one TasksFinished or DataForClients.

#include <cstdint>
#include <variant>

#include "core/wire/messages/records.hpp"
#include "core/wire/messages/scheduler_message.hpp"

namespace zelkor::worker {

// Bytes read from disk for clients, queued behind their values: once the
// batch they leave in is written, the sender gives them back to the
// worker's ClientReadBudget. Never sent.
struct ClientReadDone {
  std::uint64_t bytes = 0;
};

// Alternative order: a message sent unchanged, a task completion, a value
// for a client, a ClientReadDone.
using OutboundMessage =
    std::variant<core::SchedulerMessage, core::TaskFinishedSpec, core::DataForClientSpec, ClientReadDone>;

}  // namespace zelkor::worker
