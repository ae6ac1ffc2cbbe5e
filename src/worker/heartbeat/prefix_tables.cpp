/*
 * Spreads the cost of a received message over the prefixes of its keys. Each item looks up its
 * entry and adds to it, so keys that share a prefix add up in one place.
 */
#include "worker/heartbeat/prefix_tables.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/base/types.hpp"
#include "core/worker/prefix_entry.hpp"
#include "core/wire/messages/worker_metrics.hpp"

namespace zelkor::worker::heartbeat {

namespace {

// Truncated toward zero; NaN and negatives give 0, huge values saturate.
std::uint64_t truncate(double v) {
  // Negated so that NaN, which fails each ordered comparison, ends here too.
  if (!(v > 0)) return 0;
  // As a double this constant is 2^64, the first value out of range, where the cast would be
  // undefined.
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

core::SpillPrefixMetrics& spill_prefix_entry(SpillPrefixTable& table, std::string_view prefix) {
  return core::worker::prefix_entry(table, prefix);
}

core::TransferPrefixMetrics& transfer_prefix_entry(TransferPrefixTable& table, std::string_view prefix) {
  return core::worker::prefix_entry(table, prefix);
}

void record_recv_prefixes(TransferPrefixTable& table, std::span<const ReceivedItem> items, std::uint64_t total_bytes,
                          const ReceiveTimes& times) {
  // The floor of 1 avoids dividing by zero for an empty span.
  const double even_share = 1.0 / static_cast<double>(std::max<std::size_t>(items.size(), 1));
  for (const ReceivedItem& item : items) {
    // Items of 300 and 100 bytes out of 400 get 0.75 and 0.25. A wire time of 1001 ns then adds
    // 750 and 250, losing 1 ns to truncation.
    const double share =
        total_bytes > 0 ? static_cast<double>(item.bytes) / static_cast<double>(total_bytes) : even_share;
    auto& entry = transfer_prefix_entry(table, core::key_split(item.key));
    entry.recv_msgs += share;
    entry.recv_keys += 1;
    entry.recv_logical_bytes += item.bytes;
    entry.recv_wire_ns += truncate(static_cast<double>(times.wire_ns) * share);
    entry.recv_queue_ns += truncate(static_cast<double>(times.queue_ns) * share);
    entry.recv_decompress_ns += truncate(static_cast<double>(times.decompress_ns) * share);
    entry.recv_deserialize_ns += truncate(static_cast<double>(times.deserialize_ns) * share);
  }
}

}  // namespace zelkor::worker::heartbeat
