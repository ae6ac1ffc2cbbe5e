#pragma once
// Client: one client's handle, owned by whoever made it (the Python Client
// object). It holds the shared state (which its futures share), a sending
// end of the outgoing queue, the shutdown signal and the connection thread.
//
// Not thread-safe: the owner serialises its calls (the binding borrows the
// object). Waits on the shared state need no access to the Client.
//
// Life: start (the thread connects and registers in the background) ->
// running -> disconnected (the thread found the connection lost) or closed
// (close) -> dropped. Dropping without close lets go of the thread without
// joining it; the thread stops on its own, as the shutdown sender is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/backend.hpp"
#include "client/connection.hpp"
#include "client/shared_state.hpp"
#include "comm/comm.hpp"
#include "core/base/error.hpp"
#include "runtime/queue.hpp"

namespace zelkor::client {

struct ClientConfig {
  // From next_client_number(), taken by the caller before it examines where
  // to connect, so a construction that fails still uses up its number.
  std::uint64_t client_number = 0;
  std::string scheduler_address;
  std::shared_ptr<comm::Transport> transport;
  double connect_timeout_seconds = 5.0;
  // Run when this client claims the process's forwarder slot.
  TelemetryForwarder telemetry_forwarder;
};

class Client {
 public:
  // Checks the connect time-out (kInvalidArgument), claims the process's
  // telemetry-forwarder slot when it is free, and starts the connection
  // thread, without waiting for it. `on_outcome` runs once on that thread
  // when the attempt has ended (startup_error() then tells how). A failure
  // to start the thread is kFailed. On any error the claim is undone.
  static core::Result<std::unique_ptr<Client>> start(ClientConfig config, std::function<void()> on_outcome = {});
  // start, then a blocking wait for the outcome; a failed attempt gives its
  // text with kConnectionLost.
  static core::Result<std::unique_ptr<Client>> connect(ClientConfig config);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // After on_outcome: the failure text of the connection attempt, if any:
  // "connect to <address> timed out after <seconds>s", "connect to <address>:
  // <error>", "register client with <address>: <error>".
  std::optional<std::string> startup_error() const { return outcome_->error(); }
  // Blocks until the attempt has ended; its failure text, if any.
  std::optional<std::string> wait_started() const { return outcome_->wait(); }

  // Marks the client disconnected (waking every waiter, recording no
  // reason), stops the connection thread and joins it, and gives up the
  // telemetry slot. Sends nothing. A second call finds nothing more to do.
  void close();

  const std::shared_ptr<ClientShared>& shared() const noexcept { return shared_; }
  const ClientBackend& backend() const noexcept { return backend_; }
  const core::ClientId& client_id() const noexcept { return shared_->client_id(); }
  // The client number in decimal, the suffix of default task keys.
  const std::string& client_number() const noexcept { return client_number_; }
  const std::string& scheduler_address() const noexcept { return scheduler_address_; }
  bool owns_telemetry() const noexcept { return owns_telemetry_; }
  // "<zelkor.Client: scheduler=" + quoted address + " id=" + quoted id + ">".
  std::string repr() const;

  // Sequences of default task keys and of map calls: the first call gives 1.
  std::uint64_t next_key_number() noexcept { return ++key_counter_; }
  std::uint64_t key_counter() const noexcept { return key_counter_; }
  std::uint64_t next_map_number() noexcept { return ++map_counter_; }

 private:
  Client(std::shared_ptr<ClientShared> shared, ClientBackend backend, std::string client_number,
         std::string scheduler_address, bool owns_telemetry);
  void give_up_telemetry() noexcept;

  // ---- fixed after construction ----
  const std::shared_ptr<ClientShared> shared_;
  const ClientBackend backend_;
  const std::string client_number_;
  const std::string scheduler_address_;
  std::shared_ptr<StartupOutcome> outcome_;

  // ---- owner's only ----
  std::mutex shutdown_mutex_;  // guards shutdown_
  std::optional<runtime::OneshotSender<Unit>> shutdown_;
  std::thread thread_;
  bool owns_telemetry_ = false;
  std::uint64_t key_counter_ = 0;
  std::uint64_t map_counter_ = 0;
};

}  // namespace zelkor::client
