#pragma once
// ClientBackend: the sending end of a client's outgoing queue. Python-side
// operations, futures and the telemetry forwarder each hold a clone and
// queue messages without ever blocking; the connection thread's send task
// owns the receiving end and drains it in batches. Once the send task has
// ended, sends fail and the message is lost.

#include <string>
#include <utility>

#include "core/base/error.hpp"
#include "core/wire/messages/message.hpp"
#include "runtime/queue.hpp"

namespace zelkor::client {

class ClientBackend {
 public:
  // A new, unbounded outgoing queue: its sending end and its receiving end.
  static std::pair<ClientBackend, runtime::Receiver<core::Message>> make();

  ClientBackend() = default;

  // Queues the message; "Failed to send: channel closed" once the queue's
  // receiving end is gone. Thread-safe.
  core::Result<void> send(core::Message message) const;
  // The same for a message to the scheduler.
  core::Result<void> send(core::SchedulerMessage message) const;

  explicit operator bool() const noexcept { return static_cast<bool>(tx_); }

 private:
  explicit ClientBackend(runtime::Sender<core::Message> tx) : tx_(std::move(tx)) {}
  runtime::Sender<core::Message> tx_;
};

}  // namespace zelkor::client
