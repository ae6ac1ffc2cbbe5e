#pragma once
// Data frames: a worker-to-worker transfer (ToWorker / ReceiveData) whose
// value buffers travel as compression containers. Frame type 1 has no length
// field; its fields follow the type byte, all integers big-endian:
//   u32 T, target | u32 S, source | u64 send_start_ns | u64 write_start_ns |
//   u32 K, then K keys: u32 L, key | u32 H, header | i64 nbytes |
//   u32 B, then B buffers: u64 N, container.
// Each field is written with its own labelled write, a container together
// with its length in one gathered write from wherever its pieces lie.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comm/async_stream.hpp"
#include "comm/comm.hpp"
#include "comm/compression/adaptive.hpp"
#include "comm/compression/settings.hpp"
#include "comm/framing/frame_decoder.hpp"
#include "comm/framing/in_flight_share.hpp"
#include "core/wire/messages/worker_metrics.hpp"

namespace zelkor::comm {

// The compressed buffers of one transfer, per key in key order. Containers
// may lend from the owned buffers of the values they were made from (a RAW
// container's data, incompressible data sent as LZ4 literal runs): those
// values go to the same send and must stay alive and unchanged until it ends.
struct PreCompressedReceiveData {
  std::vector<std::vector<compression::WireContainer>> containers;  // the only member that is sent
  std::vector<std::uint64_t> key_logical_bytes;
  std::vector<std::uint64_t> key_wire_bytes;
  std::vector<core::CodecBuckets> key_codecs;
  std::vector<std::optional<compression::CompressionRatios>> key_ratios;
  std::uint64_t logical_bytes = 0;
  std::uint64_t probe_bytes = 0;
  std::uint64_t compress_start_ns = 0;
  std::uint64_t compress_end_ns = 0;
};

struct ReceiveDataDecompressError {
  std::vector<std::string> keys;
  std::string message;  // "LZ4 decompress: " + the container error
  std::string target;
  std::string source;
  std::uint64_t nbytes = 0;
  const std::string& to_text() const noexcept { return message; }
};

// The Message a received frame stands for, every buffer decompressed (a RAW
// container's payload checked and copied once into a block of its own; the
// received containers are released on the blocking pool); records the
// receive spans. The frame's buffers together may decode to at most
// `max_decoded` bytes (the settings' limit for one container).
std::expected<Message, ReceiveDataDecompressError> decompress_receive_data(
    CompressedReceiveData frame, std::uint64_t max_decoded = compression::max_decoded());

// Compresses the owned buffers of each key for StreamComm::send.
PreCompressedReceiveData precompress_for_send(std::span<const OutgoingKey> keys);

// The peer pipeline's compression: per-key priors (missing ones take the cold
// ratio) and the link bandwidth; zero-copy buffers are compressed where they
// lie and released afterwards.
struct PeerPrecompressed {
  std::vector<OutgoingKey> values;
  PreCompressedReceiveData pre;
};
PeerPrecompressed precompress_for_peer(std::vector<OutgoingKey> values,
                                       std::span<const std::optional<compression::CompressionRatios>> priors,
                                       double bandwidth);

CommError key_count_mismatch(std::size_t keys, std::size_t compressed);

// Writes one whole frame (without flushing); the caller holds the writer
// lock. A field too long for its length field fails before anything is written.
Async<CommResult<WriteTimes>> write_receive_data_precompressed(
    AsyncStream& stream, std::string_view target, std::span<const OutgoingKey> keys,
    std::string_view source, const PreCompressedReceiveData& pre, std::uint64_t send_start_ns,
    std::uint64_t write_start_ns);

// A data frame just read, buffers left compressed: stamps its read end,
// leaves its in-flight share counted for whoever takes the values up and
// records its read span.
CompressedReceiveData finish_compressed_read(framing::DecodedDataFrame frame);

// A data frame just read, decompressed on the calling task under the same
// limit. A frame that fails to decompress gives its in-flight share back.
CommResult<Message> decompress_read_frame(framing::DecodedDataFrame frame,
                                          std::uint64_t max_decoded = compression::max_decoded());

// StreamComm's halves of the work that runs on the blocking pool.
// Compresses the message's buffers on the blocking pool; the keys are lent to
// the task and back in `data` afterwards.
Async<CommResult<PreCompressedReceiveData>> run_send_precompression(
    core::to_worker::ReceiveData& data);
Async<CommResult<Message>> decompress_on_blocking_pool(CompressedReceiveData frame);

}  // namespace zelkor::comm
