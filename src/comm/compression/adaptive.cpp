/*
 * Picks an encoding for each buffer and builds its container. A compression either measures ratios
 * on a sample from the middle of the data or takes the caller's priors, passes them to the cost
 * model, and hands the data to the writer for the chosen codec. A shared counter spreads the
 * probes over calls and threads. The counter, the measured throughputs and the default compressor
 * are function-local statics, built on first use and kept for the life of the process.
 */
#include "comm/compression/adaptive.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "comm/compression/lz4_block.hpp"
#include "comm/compression/settings.hpp"
#include "comm/compression/shuffle.hpp"
#include "comm/compression/zstd_context.hpp"

namespace zelkor::comm::compression {
namespace {

// The length must be a whole number of items because the reader rejects a shuffled payload that is
// not. An empty buffer passes, since 0 % k is 0.
bool shuffle_eligible(bool byteshuffle, std::uint8_t k, std::size_t len) {
  return byteshuffle && (k == 2 || k == 4 || k == 8) && len % k == 0;
}

double lz4_ratio(ByteView sample) {
  Bytes block;
  append_size_prepended_block(block, sample);
  return static_cast<double>(block.size()) / static_cast<double>(sample.size());
}

double zstd_ratio(ByteView sample, int level) {
  // Room for the worst case, so that data zstd cannot shrink still fits.
  Bytes frame(ZSTD_compressBound(sample.size()));
  const std::size_t r = ZSTD_compressCCtx(thread_zstd_cctx(), frame.data(), frame.size(),
                                          sample.data(), sample.size(), level);
  // A failure counts as no gain: at ratio 1.0 the estimated cost is at least that of sending raw,
  // so decide() never settles on zstd because of it.
  if (ZSTD_isError(r)) return 1.0;
  return static_cast<double>(r) / static_cast<double>(sample.size());
}

// These two must agree: 2,000,000 values of 4 bytes are the 8,000,000 bytes that measure() divides
// by the time, whatever its callable really processes.
constexpr std::size_t kCalibrationValues = 2'000'000;
constexpr double kCalibrationBytes = 8'000'000.0;

Bytes calibration_buffer() {
  Bytes buf(kCalibrationValues * 4);
  for (std::size_t i = 0; i < kCalibrationValues; ++i) {
    // A slow wave between 275 and 285, so that neighbouring floats share their high bytes, which
    // shuffling brings together.
    const float v = std::sin(static_cast<float>(i) * 0.001f) * 5.0f + 280.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    store_u32le(buf.data() + i * 4, bits);
  }
  return buf;
}

// The median throughput of three timed runs.
template <class F>
double measure(F&& run) {
  std::array<double, 3> rates{};
  for (double& rate : rates) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // A run too short for the clock would divide by zero; a fixed finite rate stands in.
    rate = seconds > 0 ? kCalibrationBytes / seconds : 4'000'000'000.0;
  }
  std::sort(rates.begin(), rates.end());
  return rates[1];
}

}  // namespace

CodecChoice decide(std::uint64_t len, const CompressionRatios& r, std::uint8_t k, double bandwidth,
                   const CodecThroughputs& tp, bool zstd_enabled) {
  // Written as a negation so that a NaN bandwidth lands here too.
  if (!(bandwidth > 0)) {
    // Shuffling has to win by 3%: against an LZ4 ratio of 0.50 the bound is 0.485, so 0.48 is
    // taken and 0.49 is not.
    if (r.shuffled_lz4 && *r.shuffled_lz4 <= 0.97 * r.lz4) return {Codec::ShuffledLz4, k};
    return {Codec::Lz4, 1};
  }
  const double n = static_cast<double>(len);
  const auto cost = [&](double ratio, double throughput) {
    // Seconds to compress plus seconds to send. For 1,000,000 bytes at ratio 0.5, 500 MB/s and a
    // 100 MB/s link: 0.002 + 0.005 = 0.007, against 0.010 raw.
    const double c = n / throughput + ratio * n / bandwidth;
    // Each comparison with NaN is false, so a NaN as the first kept cost could never be beaten;
    // infinity can.
    return std::isnan(c) ? HUGE_VAL : c;
  };
  CodecChoice kept{Codec::Lz4, 1};
  double kept_cost = cost(r.lz4, tp.lz4);
  const auto consider = [&](Codec codec, std::uint8_t item, double ratio, double throughput) {
    const double c = cost(ratio, throughput);
    // Strictly less, so a tie keeps the codec considered earlier, LZ4 first of all.
    if (c < kept_cost) {
      kept = {codec, item};
      kept_cost = c;
    }
  };
  if (zstd_enabled) consider(Codec::Zstd, 1, r.zstd, tp.zstd);
  if (r.shuffled_lz4) consider(Codec::ShuffledLz4, k, *r.shuffled_lz4, tp.shuffled_lz4);
  if (zstd_enabled && r.shuffled_zstd) consider(Codec::ShuffledZstd, k, *r.shuffled_zstd, tp.shuffled_zstd);
  // Compression must save at least 2% of the raw sending time, or the data goes out raw.
  if (kept_cost <= 0.98 * n / bandwidth) return kept;
  return {Codec::Raw, 1};
}

CodecChoice decide(std::uint64_t len, const CompressionRatios& ratios, std::uint8_t item_size,
                   double bandwidth) {
  return decide(len, ratios, item_size, bandwidth, codec_throughputs(), zstd_enabled());
}

double ProbeSequence::unit_from(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits fit a double exactly, and the largest result is (2^53 - 1) / 2^53. Staying
  // below 1 means that a probability of 1.0 always probes.
  return static_cast<double>(z >> 11) / 9007199254740992.0;  // 2^53
}

double ProbeSequence::draw() noexcept {
  // fetch_add returns the value before the step, so concurrent draws get different states. Relaxed
  // order is enough because no other data depends on the counter. The step is odd, so the wrapping
  // counter visits all 2^64 values before it repeats.
  return unit_from(state_.fetch_add(kStart, std::memory_order_relaxed));
}

ProbeSequence& probe_sequence() {
  static ProbeSequence sequence;
  return sequence;
}

CodecThroughputs calibrate(const CodecParams& params, std::optional<double> lz4_bps) {
  const Bytes buf = calibration_buffer();
  CodecThroughputs tp;
  tp.lz4 = lz4_bps ? *lz4_bps : measure([&] { (void)compress_parallel(buf, params); });
  tp.zstd = measure([&] { (void)compress_zstd(buf, params); });
  // The shuffle is inside the timed call because a real shuffled compression pays for it too. A
  // given lz4_bps does not replace this measurement.
  tp.shuffled_lz4 = measure([&] { (void)compress_parallel(shuffle(buf, 4), params); });
  tp.shuffled_zstd = measure([&] { (void)zstd_chunked(shuffle(buf, 4), params); });
  return tp;
}

const CodecThroughputs& codec_throughputs() {
  // Concurrent first callers wait for one calibration. The settings are read only then; later
  // changes to them do not alter these rates.
  static const CodecThroughputs tp = calibrate(CodecParams::defaults(), compress_bps());
  return tp;
}

AdaptiveSettings AdaptiveSettings::defaults() {
  // The qualification is needed: test_budget and zstd_enabled alone would name the data members
  // here.
  return AdaptiveSettings{CodecParams::defaults(), compression::test_budget(),
                          compression::zstd_enabled(), compression::byteshuffle_enabled()};
}

// The probe sequence is kept by reference and must outlive the compressor.
AdaptiveCompressor::AdaptiveCompressor(AdaptiveSettings settings, ProbeSequence& probes,
                                       ThroughputSource throughputs)
    : settings_(settings), probes_(probes), throughputs_(std::move(throughputs)) {}

CompressionRatios AdaptiveCompressor::probe(ByteView data, bool eligible, std::uint8_t k) const {
  const std::size_t s = std::min(data.size(), settings_.params.chunk_size);
  CompressionRatios measured;
  // Nothing to sample: return the default ratios of 1.0, shuffled ones absent, rather than divide
  // by a zero size.
  if (s == 0) return measured;
  const ByteView sample = data.subspan((data.size() - s) / 2, s);
  const int level = settings_.params.zstd_level;
  if (eligible) {
    const Bytes shuffled = shuffle(sample, k);
    measured.shuffled_lz4 = lz4_ratio(shuffled);
    measured.shuffled_zstd = zstd_ratio(shuffled, level);
  }
  measured.lz4 = lz4_ratio(sample);
  measured.zstd = zstd_ratio(sample, level);
  return measured;
}

CompressedBuffer AdaptiveCompressor::compress(ByteView data, bool no_compress, std::uint8_t k,
                                              const CompressionRatios& priors, double bandwidth) const {
  auto lent = compress_lent(data, no_compress, k, priors, bandwidth);
  return {std::move(lent.container).flatten(), lent.ratios};
}

bool AdaptiveCompressor::incompressible(ByteView data, const CompressionRatios& probed) const {
  // The probe looked at the middle; the quarters confirm it, so that a
  // buffer that only looks random there still gets its full compression.
  if (probed.lz4 < 1.0) return false;
  const std::size_t s = std::min(data.size(), settings_.params.chunk_size);
  // Positions in quarters of the range of possible starts; 2 is left out as the middle, already
  // probed. With 9 MiB of data and 1 MiB samples they start at 0, 2, 6 and 8 MiB, the last ending
  // exactly at the end of the data.
  for (std::size_t q : {0, 1, 3, 4}) {
    if (lz4_ratio(data.subspan((data.size() - s) * q / 4, s)) < 1.0) return false;
  }
  return true;
}

LentCompressedBuffer AdaptiveCompressor::compress_lent(ByteView data, bool no_compress, std::uint8_t k,
                                                       const CompressionRatios& priors,
                                                       double bandwidth) const {
  // Returns before the draw, so such buffers do not advance the probe sequence.
  if (no_compress) return {raw_lent(data), std::nullopt};
  const std::size_t n = data.size();
  const bool eligible = shuffle_eligible(settings_.byteshuffle, k, n);
  // The number of codec runs one probe makes: plain LZ4 and zstd, and both again on shuffled data.
  const double trials = eligible ? 4.0 : 2.0;
  const double u = probes_.draw();
  double p = 0;
  if (n > 0) {
    const double c = static_cast<double>(std::max<std::size_t>(settings_.params.chunk_size, 1));
    // Keeps the expected bytes spent on trials at about test_budget of the data. With a budget of
    // 0.02, 10 chunks of data and 4 trials, p is 0.02 * 10 / 4 = 0.05; from 200 chunks on it is 1.
    // Data below one chunk counts as one chunk, since its sample is the whole buffer.
    p = std::min(settings_.test_budget * std::max(static_cast<double>(n), c) / (trials * c), 1.0);
  }
  LentCompressedBuffer result;
  CompressionRatios ratios = priors;
  if (u < p) {
    ratios = probe(data, eligible, k);
    result.ratios = ratios;
  } else if (!eligible) {
    // The priors may carry shuffled ratios although this buffer cannot be shuffled; left in, they
    // could make decide() choose a shuffled codec.
    ratios.shuffled_lz4.reset();
    ratios.shuffled_zstd.reset();
  }
  // Without a bandwidth the choice does not look at the throughputs: the
  // calibration (a few hundred milliseconds, on the calling thread, which for
  // a message frame is a connection's loop) waits for a buffer that needs it.
  const CodecThroughputs tp = bandwidth > 0 ? throughputs_() : CodecThroughputs{};
  const CodecChoice choice = decide(n, ratios, k, bandwidth, tp, settings_.zstd_enabled);
  const CodecParams& params = settings_.params;
  switch (choice.codec) {
    case Codec::Raw:
      result.container = raw_lent(data);
      break;
    case Codec::Lz4:
      // Only a fresh probe counts as evidence here, not priors. Data of a single chunk is excluded
      // because the literal form needs at least two; when it yields nothing, the full compression
      // below runs.
      if (result.ratios && n > params.chunk_size && incompressible(data, *result.ratios)) {
        if (auto literal = lz4_literal_lent(data, params.chunk_size)) {
          result.container = std::move(*literal);
          break;
        }
      }
      result.container = compress_parallel_wire(data, params);
      break;
    case Codec::ShuffledLz4:
      // The 0 asks for an LZ4 payload, the 1 further down for zstd.
      result.container = compress_shuffled_wire(data, choice.item_size, 0, params);
      break;
    case Codec::Zstd:
      result.container = compress_zstd_wire(data, params);
      break;
    case Codec::ShuffledZstd:
      result.container = compress_shuffled_wire(data, choice.item_size, 1, params);
      break;
  }
  return result;
}

namespace {

const AdaptiveCompressor& process_compressor() {
  // probe_sequence() runs while the arguments are evaluated, so its static is complete before the
  // compressor and destroyed after it. The lambda puts off the calibration until a call with a
  // known bandwidth.
  static const AdaptiveCompressor compressor(AdaptiveSettings::defaults(), probe_sequence(),
                                             [] { return codec_throughputs(); });
  return compressor;
}

}  // namespace

CompressedBuffer compress_buffer(ByteView data, bool no_compress, std::uint8_t item_size,
                                 const CompressionRatios& priors, double bandwidth) {
  return process_compressor().compress(data, no_compress, item_size, priors, bandwidth);
}

LentCompressedBuffer compress_buffer_lent(ByteView data, bool no_compress, std::uint8_t item_size,
                                          const CompressionRatios& priors, double bandwidth) {
  return process_compressor().compress_lent(data, no_compress, item_size, priors, bandwidth);
}

}  // namespace zelkor::comm::compression
