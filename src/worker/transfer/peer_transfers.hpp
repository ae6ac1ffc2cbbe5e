#pragma once
// PeerTransfers: how a worker pushes values to other workers and lands the
// values it is sent. Instruction execution hands each push over and goes on
// at once (the push's outcome is the transfer's own business: it reports its
// failures to the scheduler, the receiver reports the arrival); a landing is
// awaited by whoever read the batch before it reads its next message.
//
// A worker starts with the pipelined transfers of worker/transfer (one send
// pipeline per destination); tests may install another.

#include <string>
#include <vector>

#include "core/base/types.hpp"
#include "runtime/async.hpp"
#include "worker/base/ports.hpp"
#include "worker/transfer/landing.hpp"

namespace zelkor::worker {

class PeerTransfers {
 public:
  virtual ~PeerTransfers() = default;
  // Starts pushing the values of `keys` to `to_worker`.
  virtual void send_data_to_worker(const TransferPorts& worker, std::vector<core::TaskKey> keys,
                                   core::WorkerAddress to_worker) = 0;
  // Starts pushing the value held in the spill file `path` to `to_worker`.
  virtual void send_spilled_to_worker(const TransferPorts& worker, std::string path, core::TaskKey key,
                                      core::WorkerAddress to_worker) = 0;
  // Lands values sent to this worker. The received-bytes counter has
  // already been raised.
  virtual runtime::Async<void> land(const TransferPorts& worker, transfer::ReceivedBatch batch) = 0;
};

}  // namespace zelkor::worker
