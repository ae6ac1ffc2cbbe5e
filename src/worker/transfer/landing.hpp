#pragma once
// Landing one batch of values pushed to this worker (by a peer, or by the
// scheduler): the whole batch goes to memory, deserialized on the event loop
// without the state lock, or, when memory including the data still in
// flight is above three quarters of the limit, straight into spill files
// (compressed and written on the blocking pool). Either way the state
// learns of it in one step, the receive statistics and the bandwidth
// estimate are kept, and the scheduler hears of every key that could not
// be written.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/types.hpp"
#include "core/wire/messages/worker_message.hpp"
#include "runtime/async.hpp"
#include "worker/spill/spill_settings.hpp"

namespace zelkor::worker {
struct TransferPorts;
}

namespace zelkor::worker::transfer {

// Value bytes that a connection's reader counted as in flight
// (comm::inbound_in_flight_bytes) for one frame, given back when the guard
// goes, however the frame ends.
class InboundShare {
 public:
  InboundShare() noexcept = default;
  // The share the reader counted for these values: each positive nbytes.
  explicit InboundShare(const std::vector<std::int64_t>& nbytes) noexcept;
  InboundShare(InboundShare&& other) noexcept : amount_(std::exchange(other.amount_, 0)) {}
  InboundShare& operator=(InboundShare&& other) noexcept;
  InboundShare(const InboundShare&) = delete;
  InboundShare& operator=(const InboundShare&) = delete;
  ~InboundShare() { give_back(); }
  void give_back() noexcept;
  std::int64_t amount() const noexcept { return amount_; }

 private:
  std::int64_t amount_ = 0;
};

struct ReceivedBatch {
  std::vector<core::to_worker::ReceivedValue> values;
  core::WorkerAddress from_worker;
  // The sender's times (now_ns base) and the arrival.
  std::uint64_t send_start_ns = 0;
  std::uint64_t write_start_ns = 0;
  std::uint64_t received_ns = 0;
  // Bytes of the frame on the wire; nothing: as many as the values hold.
  std::optional<std::uint64_t> wire_bytes;
  // Of a compressed frame: from arrival to decompression, and decompression.
  std::uint64_t queue_ns = 0;
  std::uint64_t decompress_ns = 0;
  // Given back once the batch has landed.
  InboundShare in_flight;
};

// A value's header plus its data buffers.
std::uint64_t serialized_size(const core::SerializedValue& value) noexcept;

// Lands the batch on the worker's loop. `spill` gives the compression and
// sync settings of values written straight to disk.
runtime::Async<void> process_received_keys(const TransferPorts& worker, ReceivedBatch batch,
                                          spill::SpillSettings spill);

}  // namespace zelkor::worker::transfer
