#pragma once
// The per key prefix metric tables of a worker: transfers (in the shared
// I/O metrics, behind their own lock) and spills (in the worker state, under
// the state lock). Each names at most 512 prefixes; the statistics of any
// further prefix are summed under "(other)". The caller holds whatever lock
// guards the table.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/worker/state.hpp"
#include "worker/base/io_metrics.hpp"

namespace zelkor::worker::heartbeat {

using core::worker::SpillPrefixTable;

// The entry of `prefix`, created at zero when missing; "(other)" instead
// when the prefix is new and the table holds 512 entries or more.
core::SpillPrefixMetrics& spill_prefix_entry(SpillPrefixTable& table, std::string_view prefix);
core::TransferPrefixMetrics& transfer_prefix_entry(TransferPrefixTable& table, std::string_view prefix);

struct ReceivedItem {
  std::string_view key;
  std::uint64_t bytes = 0;
};

// The times of one received message, in ns.
struct ReceiveTimes {
  std::uint64_t wire_ns = 0;
  std::uint64_t queue_ns = 0;
  std::uint64_t decompress_ns = 0;
  std::uint64_t deserialize_ns = 0;
};

// Shares one received message out among the prefixes of its keys: each key
// takes its part of the message and of its times by its bytes out of
// `total_bytes`, or an equal part when the total is 0.
void record_recv_prefixes(TransferPrefixTable& table, std::span<const ReceivedItem> items, std::uint64_t total_bytes,
                          const ReceiveTimes& times);

}  // namespace zelkor::worker::heartbeat
