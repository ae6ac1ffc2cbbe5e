#pragma once
// A worker-to-worker transfer on its way through a peer send pipeline:
// prepared by a send task (values serialized, buffers uncompressed), then
// compressed by the pipeline's compressor stage. Compressed transfers that
// wait for the same write are merged into one data frame.
//
// Every guard a transfer holds lowers its in-flight gauge when the transfer
// is dropped, whatever became of it.

#include <cstdint>
#include <vector>

#include "comm/comm.hpp"
#include "comm/data_frame.hpp"
#include "core/base/types.hpp"
#include "worker/base/io_metrics.hpp"

namespace zelkor::worker::transfer {

// One value to send: its key, its serialized form and its recorded size.
using Entry = comm::OutgoingKey;

struct PreparedTransfer {
  std::vector<Entry> entries;
  core::WorkerAddress to_worker;
  core::WorkerAddress from_worker;
  // The entries' keys, in entry order.
  std::vector<core::TaskKey> keys;
  // The logical size in transfer_send_serialized_bytes.
  CurrentBytes in_flight;
  // now_ns when the send task handed it over, and around its serialization.
  std::uint64_t enqueue_ns = 0;
  std::uint64_t serialize_start_ns = 0;
  std::uint64_t serialize_end_ns = 0;
};

// The counts and times of one prepared transfer inside a write.
struct MessageTimes {
  std::uint64_t key_count = 0;
  // Headers plus uncompressed buffers, as the compressor measured them.
  std::uint64_t logical_bytes = 0;
  // Headers plus containers.
  std::uint64_t wire_bytes = 0;
  std::uint64_t enqueue_ns = 0;
  std::uint64_t serialize_start_ns = 0;
  std::uint64_t serialize_end_ns = 0;
  std::uint64_t compress_start_ns = 0;
  std::uint64_t compress_end_ns = 0;
  friend bool operator==(const MessageTimes&, const MessageTimes&) = default;
};

struct CompressedTransfer {
  // Containers of `precompressed` may lend from these values' owned
  // buffers: both stay together until the write is over.
  std::vector<Entry> entries;
  core::WorkerAddress to_worker;
  core::WorkerAddress from_worker;
  comm::PreCompressedReceiveData precompressed;
  std::vector<core::TaskKey> keys;
  std::vector<CurrentBytes> serialized_guards;
  std::vector<CurrentBytes> compressed_guards;
  // One per prepared transfer merged in, in merge order; the entries of
  // each lie together, in that order.
  std::vector<MessageTimes> messages;
  // The earliest hand-over of the transfers merged in: the frame's send start.
  std::uint64_t enqueue_ns = 0;
};

// Appends `next` to `into`: entries, keys, guards, messages and the
// per-key compression records in order; totals added; the earlier start
// and enqueue time, the later compression end.
void append_transfer(CompressedTransfer& into, CompressedTransfer&& next);

}  // namespace zelkor::worker::transfer
