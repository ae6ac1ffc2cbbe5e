#pragma once
// The client's connection thread. It runs one single-threaded event loop on
// which it connects to the scheduler within the connect time-out, registers,
// reports the outcome, and then runs the receive task (files the scheduler's
// replies into the shared state), the send task (drains the outgoing queue in
// batches) and, for the one client of the process that owns it, the
// telemetry forwarder. It stops when the receive or the send task ends or
// the shutdown signal fires (sent, or its sender dropped); the loop is then
// destroyed, which ends both tasks and closes the connection. Nothing is
// sent to announce the end.
//
// Once the thread is done the client is marked disconnected, so a waiter
// whose client was dropped without close still ends its wait.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/backend.hpp"
#include "client/shared_state.hpp"
#include "comm/comm.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"

namespace zelkor::client {

// How the connection attempt ended, handed from the connection thread to
// the constructing thread. Final once: connected and registered (no error)
// or failed (the error text, stored before anyone is told).
class StartupOutcome {
 public:
  // `on_final` runs once, on the connection thread, after the outcome is
  // stored (the constructor's event is set from it).
  explicit StartupOutcome(std::function<void()> on_final = {}) : on_final_(std::move(on_final)) {}

  void succeed() { finish(std::nullopt); }
  void fail(std::string error) { finish(std::move(error)); }

  bool is_final() const;
  // The error text; nothing on success or while not final.
  std::optional<std::string> error() const;
  // Blocks until final; returns the error text, if any.
  std::optional<std::string> wait() const;

 private:
  void finish(std::optional<std::string> error);

  std::function<void()> on_final_;
  mutable std::mutex mutex_;  // guards final_ and error_
  mutable std::condition_variable became_final_;
  bool final_ = false;
  std::optional<std::string> error_;
};

// The telemetry forwarder of the process: forwards client telemetry through
// the given backend until `stop` fires or its sender is dropped, then makes
// a last flush and ends. Supplied by the embedding program.
using TelemetryForwarder = std::function<runtime::Async<void>(core::ClientId client_id, ClientBackend backend,
                                                              runtime::OneshotReceiver<Unit> stop)>;

struct ConnectionInputs {
  std::string scheduler_address;
  std::chrono::nanoseconds connect_timeout{};
  // The same time-out as a number, for the time-out's text.
  double connect_timeout_seconds = 0;
  std::shared_ptr<comm::Transport> transport;
  std::shared_ptr<ClientShared> shared;
  runtime::Receiver<core::Message> outgoing;
  // A clone for the forwarder; dropped when no forwarder runs.
  ClientBackend forwarder_backend;
  std::shared_ptr<StartupOutcome> outcome;
  runtime::OneshotReceiver<Unit> shutdown;
  // Empty unless this client owns the process's forwarder.
  TelemetryForwarder forwarder;
};

// Most messages one receive round takes.
inline constexpr std::size_t kReceiveBatchSize = 100;

// The thread body: builds the loop, runs the connection on it to its end,
// destroys the loop, marks the client disconnected. A failure before the
// outcome is final still makes it final, with an error text.
void run_connection_thread(ConnectionInputs inputs);

}  // namespace zelkor::client
