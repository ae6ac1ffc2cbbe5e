/*
 * Creates the two ends of a client's outgoing queue and sends through one of them; scheduler
 * messages are wrapped in ToScheduler and take the general path.
 */
#include "client/backend.hpp"

namespace zelkor::client {

std::pair<ClientBackend, runtime::Receiver<core::Message>> ClientBackend::make() {
  auto [tx, rx] = runtime::unbounded_queue<core::Message>();
  return {ClientBackend(std::move(tx)), std::move(rx)};
}

core::Result<void> ClientBackend::send(core::Message message) const {
  // An empty tx_ is refused before send_now is reached, with the same text as a closed queue.
  if (!tx_ || !tx_.send_now(std::move(message))) return core::fail("Failed to send: channel closed");
  return {};
}

core::Result<void> ClientBackend::send(core::SchedulerMessage message) const {
  return send(core::Message(core::ToScheduler{std::move(message)}));
}

}  // namespace zelkor::client
