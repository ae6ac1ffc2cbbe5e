#pragma once
// PeerTransfers: how a worker pushes values to other workers and lands the
// values it is sent. Instruction execution hands each push over and goes on
// at once (the push's outcome is the transfer's own business); the scheduler
// loop awaits a landing before it reads the scheduler's next message.
//
// A worker starts with BasicPeerTransfers: values sent to it land in memory,
// and pushes are refused and reported to the scheduler as failed transfers,
// so that the scheduler looks for another source instead of waiting.

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/types.hpp"
#include "core/wire/messages/worker_message.hpp"
#include "runtime/async.hpp"

namespace zelkor::worker {

class Worker;

class PeerTransfers {
 public:
  virtual ~PeerTransfers() = default;
  // Starts pushing the in-memory values of `keys` to `to_worker`.
  virtual void send_data_to_worker(Worker& worker, std::vector<core::TaskKey> keys,
                                   core::WorkerAddress to_worker) = 0;
  // Starts pushing the value held in the spill file `path` to `to_worker`.
  virtual void send_spilled_to_worker(Worker& worker, std::string path, core::TaskKey key,
                                      core::WorkerAddress to_worker) = 0;
  // Lands values sent to this worker; `received_ns` is now_ns at arrival.
  // The received-bytes counter has already been raised.
  virtual runtime::Async<void> land_received(Worker& worker, core::to_worker::ReceiveData data,
                                             std::uint64_t received_ns) = 0;
};

// The text with which BasicPeerTransfers refuses a push.
inline constexpr const char* kPeerTransfersUnavailable = "peer transfers are not available on this worker";

class BasicPeerTransfers final : public PeerTransfers {
 public:
  void send_data_to_worker(Worker& worker, std::vector<core::TaskKey> keys, core::WorkerAddress to_worker) override;
  void send_spilled_to_worker(Worker& worker, std::string path, core::TaskKey key,
                              core::WorkerAddress to_worker) override;
  runtime::Async<void> land_received(Worker& worker, core::to_worker::ReceiveData data,
                                     std::uint64_t received_ns) override;
};

}  // namespace zelkor::worker
