#pragma once
// The one top-level wire message. Its variant names the destination family:
// the scheduler, one worker, one client, a client waiting for a state query,
// or a peer worker. Declaration order is the wire tag.

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/wire/messages/client_message.hpp"
#include "core/wire/messages/family.hpp"
#include "core/wire/messages/fields.hpp"
#include "core/wire/messages/record_codec.hpp"
#include "core/wire/messages/peer_message.hpp"
#include "core/wire/messages/query_response.hpp"
#include "core/wire/messages/scheduler_message.hpp"
#include "core/wire/messages/worker_message.hpp"
#include "core/base/types.hpp"

namespace zelkor::core {

// Client or worker to the scheduler; the inner message follows the tag.
struct ToScheduler {
  SchedulerMessage msg;
  friend bool operator==(const ToScheduler&, const ToScheduler&) = default;
};
ZELKOR_TUPLE_FIELDS_NAMED(ToScheduler, "ToScheduler", msg)

// Scheduler to a worker; also worker to worker for ReceiveData pushes.
struct ToWorker {
  WorkerAddress worker;
  WorkerMessage msg;
  friend bool operator==(const ToWorker&, const ToWorker&) = default;
};
ZELKOR_FIELDS(ToWorker, worker, msg)

// Scheduler to a client.
struct ToClient {
  ClientId client;
  ClientMessage msg;
  friend bool operator==(const ToClient&, const ToClient&) = default;
};
ZELKOR_FIELDS(ToClient, client, msg)

// Scheduler to the client that sent a state query.
struct QueryResponse {
  SchedulerQueryResponse response;
  friend bool operator==(const QueryResponse&, const QueryResponse&) = default;
};
ZELKOR_TUPLE_FIELDS_NAMED(QueryResponse, "QueryResponse", response)

// Worker to worker.
struct PeerData {
  WorkerDataMessage msg;
  friend bool operator==(const PeerData&, const PeerData&) = default;
};
ZELKOR_TUPLE_FIELDS_NAMED(PeerData, "PeerData", msg)

struct Message : WireFamily<ToScheduler, ToWorker, ToClient, QueryResponse, PeerData> {
  ZELKOR_FAMILY_MEMBERS(Message)

  // Appends the encoding to `out`, which may already hold other messages;
  // `out` grows as needed.
  void serialize(Bytes& out) const;
  // Decodes one message from the start of `input`; bytes after it are not
  // examined. Any malformed input gives the decoder's error text.
  static Result<Message> deserialize(std::span<const std::uint8_t> input);
};
static_assert(Message::kVariantCount == 5);
ZELKOR_DECLARE_FAMILY_CODEC(Message)

// The encoding of one message in a new buffer allocated once, at its exact
// size. Never fails.
Bytes encode_message(const Message& message);
// Exact encoded length of one message.
std::size_t encoded_size(const Message& message);

}  // namespace zelkor::core
