#pragma once
// The heartbeat record a worker sends every second, with its per key prefix
// transfer and spill tables and their per-codec byte counts. Counters are
// cumulative since the worker started unless noted; *_ns fields are
// nanoseconds; bandwidths are bytes per second; "logical" bytes are before
// compression, "wire"/"compressed" bytes after it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wire/messages/fields.hpp"
#include "core/wire/messages/record_codec.hpp"

namespace zelkor::core {

// Codec slots of CodecBuckets, in slot order.
enum class CodecSlot : std::uint8_t { Raw, Lz4, Lz4Shuffle, Zstd, ZstdShuffle };
inline constexpr std::size_t kCodecSlotCount = 5;
// Report labels, in slot order.
inline constexpr std::array<std::string_view, kCodecSlotCount> kCodecLabels = {"raw", "lz4", "lz4+shuffle", "zstd",
                                                                              "zstd+shuffle"};
// The slot of a compressed buffer, told by its container's leading magic.
CodecSlot classify_container(std::span<const std::uint8_t> container) noexcept;

// Per-codec sums; slot i of each array belongs to CodecSlot i.
struct CodecBuckets {
  std::array<std::uint64_t, kCodecSlotCount> logical{};  // bytes before compression
  std::array<std::uint64_t, kCodecSlotCount> wire{};     // container bytes
  std::array<std::uint64_t, kCodecSlotCount> count{};    // buffers
  // Adds one compressed buffer to its slot.
  void add(CodecSlot slot, std::uint64_t logical_bytes, std::uint64_t wire_bytes) noexcept {
    auto i = static_cast<std::size_t>(slot);
    logical[i] += logical_bytes;
    wire[i] += wire_bytes;
    count[i] += 1;
  }
  friend bool operator==(const CodecBuckets&, const CodecBuckets&) = default;
};
ZELKOR_FIELDS(CodecBuckets, logical, wire, count)

// Transfer statistics of one key prefix. Message counts and durations are
// fractional shares of messages that carried keys of several prefixes.
struct TransferPrefixMetrics {
  double send_msgs = 0.0;
  std::uint64_t send_keys = 0;
  std::uint64_t send_logical_bytes = 0;
  std::uint64_t send_wire_bytes = 0;
  std::uint64_t send_serialize_ns = 0;
  std::uint64_t send_queue_ns = 0;
  std::uint64_t send_compress_ns = 0;
  std::uint64_t send_write_queue_ns = 0;
  std::uint64_t send_write_ns = 0;
  double recv_msgs = 0.0;
  std::uint64_t recv_keys = 0;
  std::uint64_t recv_logical_bytes = 0;
  std::uint64_t recv_wire_ns = 0;
  std::uint64_t recv_queue_ns = 0;
  std::uint64_t recv_decompress_ns = 0;
  std::uint64_t recv_deserialize_ns = 0;
  CodecBuckets codecs;
  friend bool operator==(const TransferPrefixMetrics&, const TransferPrefixMetrics&) = default;
};
ZELKOR_FIELDS(TransferPrefixMetrics, send_msgs, send_keys, send_logical_bytes, send_wire_bytes, send_serialize_ns,
              send_queue_ns, send_compress_ns, send_write_queue_ns, send_write_ns, recv_msgs, recv_keys,
              recv_logical_bytes, recv_wire_ns, recv_queue_ns, recv_decompress_ns, recv_deserialize_ns, codecs)

// Spill and unspill statistics of one key prefix.
struct SpillPrefixMetrics {
  std::uint64_t spill_keys = 0;
  std::uint64_t spill_logical_bytes = 0;
  std::uint64_t spill_disk_bytes = 0;
  std::uint64_t spill_serialize_ns = 0;
  std::uint64_t spill_compress_ns = 0;
  std::uint64_t spill_write_ns = 0;
  std::uint64_t unspill_keys = 0;
  std::uint64_t unspill_logical_bytes = 0;
  std::uint64_t unspill_read_ns = 0;
  std::uint64_t unspill_decompress_ns = 0;
  std::uint64_t unspill_deserialize_ns = 0;
  CodecBuckets codecs;
  friend bool operator==(const SpillPrefixMetrics&, const SpillPrefixMetrics&) = default;
};
ZELKOR_FIELDS(SpillPrefixMetrics, spill_keys, spill_logical_bytes, spill_disk_bytes, spill_serialize_ns,
              spill_compress_ns, spill_write_ns, unspill_keys, unspill_logical_bytes, unspill_read_ns,
              unspill_decompress_ns, unspill_deserialize_ns, codecs)

// A worker keeps at most this many named prefixes per table; further
// prefixes are summed under kOtherPrefix.
inline constexpr std::size_t kMaxMetricPrefixes = 512;
inline constexpr std::string_view kOtherPrefix = "(other)";

// One heartbeat snapshot of a worker (69 fields, in wire order).
struct WorkerMetrics {
  std::uint64_t timestamp_ns = 0;
  double cpu_percent = 0.0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t managed_memory_bytes = 0;
  std::uint64_t data_count = 0;
  double gil_wait_pct = 0.0;
  std::uint64_t serialize_ns = 0;
  std::uint64_t deserialize_ns = 0;
  std::uint64_t exec_call_ns = 0;
  double send_bandwidth = 0.0;
  double recv_bandwidth = 0.0;
  double external_send_bandwidth = 0.0;  // readers treat it as at most send_bandwidth
  double external_recv_bandwidth = 0.0;
  double logical_send_bandwidth = 0.0;
  double logical_recv_bandwidth = 0.0;
  double spill_bandwidth = 0.0;
  double unspill_bandwidth = 0.0;
  double device_write_bandwidth = 0.0;
  double device_read_bandwidth = 0.0;
  std::uint64_t spilled_count = 0;
  std::uint64_t spilled_bytes = 0;
  std::uint64_t spill_count = 0;
  std::uint64_t cumulative_spill_bytes = 0;
  std::uint64_t cumulative_spill_compressed_bytes = 0;
  std::uint64_t spill_write_ns = 0;
  std::uint64_t spill_fsync_ns = 0;
  std::uint64_t unspill_count = 0;
  std::uint64_t unspill_bytes = 0;
  std::uint64_t unspill_compressed_bytes = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t send_count = 0;
  std::uint64_t send_ns = 0;
  std::uint64_t recv_count = 0;
  std::uint64_t unspill_read_ns = 0;
  std::uint64_t ready_count = 0;
  std::uint64_t executing_count = 0;
  std::uint64_t waiting_on_disk_count = 0;
  std::uint64_t waiting_count = 0;
  bool paused = false;
  bool active_io = false;
  std::uint64_t inbound_in_flight_bytes = 0;
  std::uint64_t transfer_send_serialized_bytes = 0;
  std::uint64_t transfer_send_compressed_bytes = 0;
  std::uint64_t spill_serialized_bytes = 0;
  std::uint64_t spill_compressed_bytes = 0;
  std::uint64_t unspill_current_compressed_bytes = 0;
  std::uint64_t unspill_decompressed_bytes = 0;
  std::uint64_t transient_memory_bytes = 0;
  std::uint64_t cgroup_current_bytes = 0;
  std::uint64_t cgroup_nonreclaimable_bytes = 0;
  std::uint64_t cgroup_memory_max = 0;
  std::uint64_t allocator_arena_bytes = 0;
  std::uint64_t allocator_allocated_bytes = 0;
  std::uint64_t allocator_free_bytes = 0;
  std::uint64_t allocator_mmap_bytes = 0;
  std::uint64_t allocator_releasable_top_bytes = 0;
  std::uint64_t keys_sent = 0;
  std::uint64_t wire_bytes_sent = 0;
  std::uint64_t send_queue_ns = 0;
  std::uint64_t send_write_queue_ns = 0;
  std::uint64_t compress_ns = 0;
  std::uint64_t recv_keys = 0;
  std::uint64_t recv_wire_ns = 0;
  std::uint64_t recv_queue_ns = 0;
  std::uint64_t decompress_ns = 0;
  // Keyed by key prefix; at most 512 named prefixes plus "(other)", no order.
  std::vector<std::pair<std::string, TransferPrefixMetrics>> transfer_prefixes;
  std::vector<std::pair<std::string, SpillPrefixMetrics>> spill_prefixes;
  std::uint64_t error_log_count = 0;
  friend bool operator==(const WorkerMetrics&, const WorkerMetrics&) = default;
};
ZELKOR_FIELDS(WorkerMetrics, timestamp_ns, cpu_percent, memory_bytes, managed_memory_bytes, data_count, gil_wait_pct,
              serialize_ns, deserialize_ns, exec_call_ns, send_bandwidth, recv_bandwidth, external_send_bandwidth,
              external_recv_bandwidth, logical_send_bandwidth, logical_recv_bandwidth, spill_bandwidth,
              unspill_bandwidth, device_write_bandwidth, device_read_bandwidth, spilled_count, spilled_bytes,
              spill_count, cumulative_spill_bytes, cumulative_spill_compressed_bytes, spill_write_ns, spill_fsync_ns,
              unspill_count, unspill_bytes, unspill_compressed_bytes, bytes_sent, bytes_received, send_count, send_ns,
              recv_count, unspill_read_ns, ready_count, executing_count, waiting_on_disk_count, waiting_count, paused,
              active_io, inbound_in_flight_bytes, transfer_send_serialized_bytes, transfer_send_compressed_bytes,
              spill_serialized_bytes, spill_compressed_bytes, unspill_current_compressed_bytes,
              unspill_decompressed_bytes, transient_memory_bytes, cgroup_current_bytes, cgroup_nonreclaimable_bytes,
              cgroup_memory_max, allocator_arena_bytes, allocator_allocated_bytes, allocator_free_bytes,
              allocator_mmap_bytes, allocator_releasable_top_bytes, keys_sent, wire_bytes_sent, send_queue_ns,
              send_write_queue_ns, compress_ns, recv_keys, recv_wire_ns, recv_queue_ns, decompress_ns,
              transfer_prefixes, spill_prefixes, error_log_count)

}  // namespace zelkor::core
