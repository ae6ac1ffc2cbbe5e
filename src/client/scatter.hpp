#pragma once
// The parts of scattering values into the cluster that need no Python: the
// refusal of options not supported, default keys, the checks a dict of
// named values must pass before anything is sent, and the message itself.
// Values are serialized by the caller; where they go is the scheduler's
// decision.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/backend.hpp"
#include "client/reply_wait.hpp"
#include "client/shared_state.hpp"
#include "core/base/error.hpp"
#include "core/wire/messages/scheduler_message.hpp"

namespace zelkor::client {

// Which of the options the client does not support yet were given.
struct ScatterOptions {
  bool broadcast = false;     // true asked for
  bool direct = false;        // given (anything but None)
  bool timeout = false;       // given (anything but None)
  bool asynchronous = false;  // given (anything but None)
};

// "Client.scatter does not support broadcast, timeout yet" for the options
// given, in that fixed order; nothing when none was.
std::optional<std::string> unsupported_scatter_options(const ScatterOptions& options);

// The key of the n-th value of the client's key sequence: "scatter-0-1" for
// the first of client number 0.
std::string scatter_key(std::string_view client_number, std::uint64_t n);

// Every text already met earlier in the list, in list order (a text given
// three times is listed twice).
std::vector<std::string> repeated_texts(const std::vector<std::string>& texts);

// The checks named values pass before any is serialized: no name twice
// ("Cannot scatter duplicate keys: [...]") and, asking the scheduler when
// there is any name, none the scheduler already knows ("Cannot scatter to
// existing keys: [...]"); both kFailed, the names quoted in list form.
// The query's own errors come back unchanged.
core::Result<void> check_scatter_keys(ClientShared& shared, const ClientBackend& backend,
                                      const std::vector<std::string>& keys,
                                      std::chrono::nanoseconds time_limit = kQueryTimeLimit);

// The values of one scatter call, in the order they were taken.
class ScatterBatch {
 public:
  // `workers` as given: order and repeats kept; nothing lets the scheduler
  // choose among all workers.
  ScatterBatch(core::ClientId client, std::optional<std::vector<core::WorkerAddress>> workers)
      : message_{{}, std::move(client), std::move(workers)} {}

  // A value ready to go: serialized, its buffers owned by the message.
  void add(core::TaskKey key, core::SerializedValue value, std::int64_t nbytes);
  std::size_t size() const noexcept { return message_.data.size(); }

  // Queues the message; the queue's text (kFailed) when it is closed.
  core::Result<void> send(const ClientShared& shared, const ClientBackend& backend) &&;

 private:
  core::to_scheduler::ScatterData message_;
};

}  // namespace zelkor::client
