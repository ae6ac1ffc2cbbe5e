#pragma once
// Adaptive compression: compress_buffer picks one of five encodings per
// buffer by a cost model (time to compress plus time to send the result,
// against time to send the raw bytes). Its inputs are the caller's prior
// ratios, an occasional probe of a sample of the buffer, and four codec
// throughputs measured once per process by a calibration.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "comm/compression/bytes.hpp"
#include "comm/compression/containers.hpp"
#include "comm/compression/wire_container.hpp"

namespace zelkor::comm::compression {

// Compressed size over uncompressed size, per codec, for a sample.
struct CompressionRatios {
  std::optional<double> shuffled_lz4;  // absent when shuffling does not apply
  std::optional<double> shuffled_zstd;
  double lz4 = 1.0;   // size-prepended block, its 4-byte prefix counted
  double zstd = 1.0;  // one zstd frame at the zstd level

  // All four ratios equal (the cold prior).
  static CompressionRatios uniform(double ratio) { return {ratio, ratio, ratio, ratio}; }
  friend bool operator==(const CompressionRatios&, const CompressionRatios&) = default;
};

// Codec numbers; they also index CodecBuckets.
enum class Codec : std::uint8_t { Raw = 0, Lz4 = 1, ShuffledLz4 = 2, Zstd = 3, ShuffledZstd = 4 };

struct CodecChoice {
  Codec codec = Codec::Lz4;
  std::uint8_t item_size = 1;  // the item size to shuffle with
  friend bool operator==(const CodecChoice&, const CodecChoice&) = default;
};

// Bytes per second.
struct CodecThroughputs {
  double lz4 = 0;
  double zstd = 0;
  double shuffled_lz4 = 0;
  double shuffled_zstd = 0;
};

// The cost model, pure. bandwidth <= 0 (or not a number) means unknown: then
// only LZ4 or shuffled LZ4 is chosen. A cost that is not a number counts as
// infinitely expensive.
CodecChoice decide(std::uint64_t len, const CompressionRatios& ratios, std::uint8_t item_size,
                   double bandwidth, const CodecThroughputs& throughputs, bool zstd_enabled);
// With the process-wide throughputs (calibrating first if needed) and settings.
CodecChoice decide(std::uint64_t len, const CompressionRatios& ratios, std::uint8_t item_size,
                   double bandwidth);

// The probe sequence: a shared counter advanced by a golden-ratio step; each
// draw finalises the previous value into a number in [0, 1).
class ProbeSequence {
 public:
  static constexpr std::uint64_t kStart = 0x9E3779B97F4A7C15ull;
  static double unit_from(std::uint64_t z) noexcept;
  double draw() noexcept;

 private:
  std::atomic<std::uint64_t> state_{kStart};
};

ProbeSequence& probe_sequence();

// Measures the four throughputs on a synthetic 8,000,000-byte buffer (the
// median of three runs each). lz4_bps, when given, replaces the LZ4 timing.
CodecThroughputs calibrate(const CodecParams& params, std::optional<double> lz4_bps);
// The process-wide throughputs, calibrated once on first use.
const CodecThroughputs& codec_throughputs();

struct AdaptiveSettings {
  CodecParams params;
  double test_budget = 0.02;
  bool zstd_enabled = true;
  bool byteshuffle = true;
  static AdaptiveSettings defaults();
};

struct CompressedBuffer {
  Bytes container;
  std::optional<CompressionRatios> ratios;  // present only after a probe
};

// The same with a container that may lend from the input (see WireContainer).
struct LentCompressedBuffer {
  WireContainer container;
  std::optional<CompressionRatios> ratios;
};

// The compressor with its settings, probe sequence and throughput source
// given; compress_buffer() below uses the process-wide ones.
class AdaptiveCompressor {
 public:
  using ThroughputSource = std::function<CodecThroughputs()>;
  AdaptiveCompressor(AdaptiveSettings settings, ProbeSequence& probes, ThroughputSource throughputs);

  CompressedBuffer compress(ByteView data, bool no_compress, std::uint8_t item_size,
                            const CompressionRatios& priors, double bandwidth) const;
  // As compress(). A RAW container lends the data behind its header, and
  // LZ4 for data that samples across it show incompressible is written as
  // literal runs lent by the data, without the full compression.
  LentCompressedBuffer compress_lent(ByteView data, bool no_compress, std::uint8_t item_size,
                                     const CompressionRatios& priors, double bandwidth) const;
  // The ratios a probe measures on `data` (its middle chunk-sized sample).
  CompressionRatios probe(ByteView data, bool shuffle_eligible, std::uint8_t item_size) const;

 private:
  // Whether samples across the data, the probed one included, show that
  // LZ4 gains nothing on it.
  bool incompressible(ByteView data, const CompressionRatios& probed) const;

  AdaptiveSettings settings_;
  ProbeSequence& probes_;
  ThroughputSource throughputs_;
};

// The one entry that compresses a buffer: never fails.
CompressedBuffer compress_buffer(ByteView data, bool no_compress, std::uint8_t item_size,
                                 const CompressionRatios& priors, double bandwidth);
// The same for a caller that keeps `data` alive and unchanged for as long as
// it uses the container.
LentCompressedBuffer compress_buffer_lent(ByteView data, bool no_compress, std::uint8_t item_size,
                                          const CompressionRatios& priors, double bandwidth);

}  // namespace zelkor::comm::compression
