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
#include "core/wire/messages/worker_metric_list.hpp"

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

using TransferPrefixList = std::vector<std::pair<std::string, TransferPrefixMetrics>>;
using SpillPrefixList = std::vector<std::pair<std::string, SpillPrefixMetrics>>;

// One heartbeat snapshot of a worker: the figures of worker_metric_list.hpp,
// in wire order.
struct WorkerMetrics {
#define ZELKOR_DETAIL_METRIC_MEMBER(type, name, unit, help) type name{};
  ZELKOR_WORKER_METRICS(ZELKOR_DETAIL_METRIC_MEMBER)
#undef ZELKOR_DETAIL_METRIC_MEMBER
  friend bool operator==(const WorkerMetrics&, const WorkerMetrics&) = default;
};

#define ZELKOR_DETAIL_METRIC_VISIT(type, name, unit, help) v(#name, x.name);
template <class V>
inline void visit_fields(WorkerMetrics& x, V&& v) {
  ZELKOR_WORKER_METRICS(ZELKOR_DETAIL_METRIC_VISIT)
}
template <class V>
inline void visit_fields(const WorkerMetrics& x, V&& v) {
  ZELKOR_WORKER_METRICS(ZELKOR_DETAIL_METRIC_VISIT)
}
#undef ZELKOR_DETAIL_METRIC_VISIT
constexpr std::string_view record_name(const WorkerMetrics*) noexcept { return "WorkerMetrics"; }

}  // namespace zelkor::core
