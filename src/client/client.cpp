/*
 * Ties a client handle to its connection thread. start creates the shared state, the outgoing
 * queue, the startup outcome and the shutdown signal, keeps one side of each in the Client and
 * moves the other into the thread's inputs. connect adds a wait for the outcome. close signals the
 * thread and joins it, while destruction alone detaches it; both paths return the telemetry slot.
 */
#include "client/client.hpp"

#include <system_error>
#include <utility>

#include "client/process_ids.hpp"
#include "client/timeouts.hpp"
#include "core/base/error.hpp"

namespace zelkor::client {

Client::Client(std::shared_ptr<ClientShared> shared, ClientBackend backend, std::string client_number,
               std::string scheduler_address, bool owns_telemetry)
    : shared_(std::move(shared)),
      backend_(std::move(backend)),
      client_number_(std::move(client_number)),
      scheduler_address_(std::move(scheduler_address)),
      owns_telemetry_(owns_telemetry) {}

core::Result<std::unique_ptr<Client>> Client::start(ClientConfig config, std::function<void()> on_outcome) {
  // Checked before the telemetry slot is claimed, so this early return has nothing to undo.
  auto timeout = timeout_duration("connect_timeout", config.connect_timeout_seconds);
  if (!timeout) return std::unexpected(timeout.error());
  const std::string number = std::to_string(config.client_number);
  auto shared = std::make_shared<ClientShared>(core::ClientId("client-" + number));
  auto [backend, outgoing] = ClientBackend::make();
  auto [shutdown_tx, shutdown_rx] = runtime::oneshot<Unit>();
  const bool owns_telemetry = claim_telemetry_forwarder();

  // The address and the backend are copied here because both are used again for the thread's
  // inputs below.
  std::unique_ptr<Client> client(new Client(shared, backend, number, config.scheduler_address, owns_telemetry));
  client->outcome_ = std::make_shared<StartupOutcome>(std::move(on_outcome));
  client->shutdown_.emplace(std::move(shutdown_tx));

  ConnectionInputs inputs;
  inputs.scheduler_address = std::move(config.scheduler_address);
  inputs.connect_timeout = *timeout;
  inputs.connect_timeout_seconds = config.connect_timeout_seconds;
  inputs.transport = std::move(config.transport);
  inputs.shared = std::move(shared);
  inputs.outgoing = std::move(outgoing);
  inputs.forwarder_backend = backend;
  inputs.outcome = client->outcome_;
  inputs.shutdown = std::move(shutdown_rx);
  // Without the claim the input stays empty, and the thread then runs no forwarder.
  if (owns_telemetry) inputs.forwarder = std::move(config.telemetry_forwarder);
  try {
    client->thread_ = std::thread(run_connection_thread, std::move(inputs));
  } catch (const std::system_error& e) {
    // The destructor gives the telemetry slot back.
    return core::fail(std::string("failed to start the client thread: ") + e.what(), core::ErrorCode::kFailed);
  }
  return client;
}

core::Result<std::unique_ptr<Client>> Client::connect(ClientConfig config) {
  auto client = start(std::move(config));
  if (!client) return client;
  // On failure the local client is destroyed on return, which detaches the thread and gives back
  // any telemetry claim.
  if (auto error = (*client)->wait_started()) return core::fail(std::move(*error), core::ErrorCode::kConnectionLost);
  return client;
}

Client::~Client() {
  give_up_telemetry();
  // The shutdown sender goes with the client: the thread stops by itself.
  if (thread_.joinable()) thread_.detach();
}

void Client::close() {
  // Marking comes first so that waiters wake at once instead of after the join, which lasts until
  // the thread has finished.
  shared_->mark_client_disconnected();
  {
    std::lock_guard lock(shutdown_mutex_);
    if (shutdown_) {
      shutdown_->send(Unit{});  // fails, harmlessly, when the thread has ended
      // Clearing the sender makes a second close skip the signal.
      shutdown_.reset();
    }
  }
  if (thread_.joinable()) thread_.join();
  give_up_telemetry();
}

void Client::give_up_telemetry() noexcept {
  // The flag makes the release happen at most once, although close and the destructor both call
  // this.
  if (!owns_telemetry_) return;
  release_telemetry_forwarder();
  owns_telemetry_ = false;
}

std::string Client::repr() const {
  return "<zelkor.Client: scheduler=" + core::quote_text(scheduler_address_) +
         " id=" + core::quote_text(shared_->client_id().view()) + ">";
}

}  // namespace zelkor::client
