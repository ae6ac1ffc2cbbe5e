#pragma once
// What a change of the scheduler state says: messages for each client and
// each worker, every peer's list in production order.

#include <vector>

#include "core/base/collections.hpp"
#include "core/wire/messages/client_message.hpp"
#include "core/wire/messages/worker_message.hpp"

namespace zelkor::core::scheduler {

using ClientMessages = TextMap<std::vector<ClientMessage>>;
using WorkerMessages = TextMap<std::vector<WorkerMessage>>;

struct MessageMaps {
  ClientMessages client_messages;
  WorkerMessages worker_messages;

  bool empty() const noexcept;
  // Messages held for all workers, and for all clients.
  std::size_t worker_message_count() const noexcept;
  std::size_t client_message_count() const noexcept;
  // Appends each of `other`'s lists after the list of the same peer.
  void append(MessageMaps&& other);
};

}  // namespace zelkor::core::scheduler
