#pragma once
// One message a worker queues for the scheduler. Completions and values for
// clients are kept as their records so that consecutive ones leave merged in
// one TasksFinished or DataForClients.

#include <cstdint>
#include <variant>

#include "core/wire/messages/records.hpp"
#include "core/wire/messages/scheduler_message.hpp"
#include "runtime/queue.hpp"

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

// The reason the scheduler reads as "this holder lost the value".
inline constexpr const char* kDataNotFound = "data not found on source worker";

// Queues a message for the scheduler, counting it as sent; a TaskFinished
// travels as its record so that the sender loop can merge completions.
// Dropped silently when the sender loop is gone.
void queue_for_scheduler(const runtime::Sender<OutboundMessage>& outbound, core::SchedulerMessage message);

// Queues a value for a client, counting it as sent.
void queue_for_client(const runtime::Sender<OutboundMessage>& outbound, core::DataForClientSpec value);

}  // namespace zelkor::worker
