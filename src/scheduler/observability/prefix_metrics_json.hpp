#pragma once
// The workers' per-prefix transfer and spill figures (core records) as the
// reports write them: members in the records' field order, each list checked
// against the record's field types by its writer (json_members.hpp).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/wire/messages/worker_metrics.hpp"
#include "scheduler/observability/json_members.hpp"

namespace zelkor::scheduler::observability {

// One figure per codec slot, in slot order (core::kCodecLabels).
using CodecCounts = std::array<std::uint64_t, core::kCodecSlotCount>;
using CodecLabels = std::array<std::string_view, core::kCodecSlotCount>;

// logical: bytes before compression; wire: container bytes; count: buffers.
#define ZELKOR_CODEC_BUCKETS_MEMBERS(F, S) \
  F(CodecCounts, logical)                  \
  F(CodecCounts, wire)                     \
  F(CodecCounts, count)
ZELKOR_JSON_WRITER_DECL(core::CodecBuckets);

// send_msgs and recv_msgs are fractional shares of messages that carried
// keys of several prefixes.
#define ZELKOR_TRANSFER_PREFIX_METRICS_MEMBERS(F, S) \
  F(double, send_msgs)                               \
  F(std::uint64_t, send_keys)                        \
  F(std::uint64_t, send_logical_bytes)               \
  F(std::uint64_t, send_wire_bytes)                  \
  F(std::uint64_t, send_serialize_ns)                \
  F(std::uint64_t, send_queue_ns)                    \
  F(std::uint64_t, send_compress_ns)                 \
  F(std::uint64_t, send_write_queue_ns)              \
  F(std::uint64_t, send_write_ns)                    \
  F(double, recv_msgs)                               \
  F(std::uint64_t, recv_keys)                        \
  F(std::uint64_t, recv_logical_bytes)               \
  F(std::uint64_t, recv_wire_ns)                     \
  F(std::uint64_t, recv_queue_ns)                    \
  F(std::uint64_t, recv_decompress_ns)               \
  F(std::uint64_t, recv_deserialize_ns)              \
  F(core::CodecBuckets, codecs)
ZELKOR_JSON_WRITER_DECL(core::TransferPrefixMetrics);

#define ZELKOR_SPILL_PREFIX_METRICS_MEMBERS(F, S) \
  F(std::uint64_t, spill_keys)                    \
  F(std::uint64_t, spill_logical_bytes)           \
  F(std::uint64_t, spill_disk_bytes)              \
  F(std::uint64_t, spill_serialize_ns)            \
  F(std::uint64_t, spill_compress_ns)             \
  F(std::uint64_t, spill_write_ns)                \
  F(std::uint64_t, unspill_keys)                  \
  F(std::uint64_t, unspill_logical_bytes)         \
  F(std::uint64_t, unspill_read_ns)               \
  F(std::uint64_t, unspill_decompress_ns)         \
  F(std::uint64_t, unspill_deserialize_ns)        \
  F(core::CodecBuckets, codecs)
ZELKOR_JSON_WRITER_DECL(core::SpillPrefixMetrics);

}  // namespace zelkor::scheduler::observability
