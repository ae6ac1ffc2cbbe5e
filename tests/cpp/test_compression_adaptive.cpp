/*
 * Checks codec selection from the bottom up. The first tests give decide() hand-picked ratios,
 * throughputs and bandwidths, and the next one pins the draw sequence behind probing. The fixture
 * tests then push real buffers through an AdaptiveCompressor, looking at the probe result, the
 * container kind and the decompressed bytes. Its shared probe sequence and request counter show
 * which calls drew a number or asked for throughputs. Calibration and the process-wide entry come
 * last.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "comm/compression/adaptive.hpp"
#include "comm/compression/settings.hpp"
#include "comm/compression/shuffle.hpp"

namespace zelkor::comm::compression {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ratios with both shuffled fields present or absent.
CompressionRatios ratios(std::optional<double> slz4, std::optional<double> szstd, double lz4, double zstd) {
  // Positional order matters here: shuffled ratios come first, while the throughput lists below
  // hold plain Zstd in second place. The values are all doubles, so a swap would still compile.
  return CompressionRatios{slz4, szstd, lz4, zstd};
}

TEST(AdaptiveDecide, WithoutBandwidthOnlyLz4OrShuffledLz4) {
  const CodecThroughputs tp{1e9, 1e8, 1e9, 1e8};
  struct Case {
    const char* name;
    CompressionRatios r;
    std::uint8_t k;
    double bandwidth;
    CodecChoice expected;
  };
  // The shuffled LZ4 ratio must be at most 0.97 of the plain one: 0.5 passes against 0.97 * 0.9 =
  // 0.873, and equality passes too. Zstd ratios are ignored here even when they are far lower. A
  // shuffled choice carries the item size k, the others carry 1.
  const Case cases[] = {
      {"no shuffled ratio", ratios({}, {}, 0.9, 0.01), 4, 0, {Codec::Lz4, 1}},
      {"shuffled well below lz4", ratios(0.5, 0.1, 0.9, 0.1), 4, 0, {Codec::ShuffledLz4, 4}},
      {"shuffled at 0.97 of lz4", ratios(0.97 * 0.5, {}, 0.5, 0.5), 8, 0, {Codec::ShuffledLz4, 8}},
      {"shuffled just above 0.97 of lz4", ratios(std::nextafter(0.97 * 0.5, 1.0), {}, 0.5, 0.5), 8, 0,
       {Codec::Lz4, 1}},
      {"negative bandwidth", ratios(0.1, 0.1, 0.9, 0.01), 2, -5, {Codec::ShuffledLz4, 2}},
      {"incompressible still lz4", ratios({}, {}, 1.2, 1.2), 1, 0, {Codec::Lz4, 1}},
      {"bandwidth not a number", ratios({}, {}, 0.9, 0.01), 1, kNaN, {Codec::Lz4, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(1 << 20, c.r, c.k, c.bandwidth, tp, true), c.expected) << c.name;
  }
}

TEST(AdaptiveDecide, CostModelWithBandwidth) {
  // n = B = 1024 bytes: sending the raw bytes takes 1 s; a throughput of
  // 65536 B/s costs exactly 1/64 s of compression.
  constexpr std::uint64_t n = 1024;
  constexpr double B = 1024;
  constexpr double fast = 65536;
  // As a ratio this is 0.964375; adding 0.015625 s of compression gives 0.98 s against 1 s for
  // raw. The limit is inclusive, so the next larger double must already tip the choice to Raw.
  const double at_limit = 0.98 - 1.0 / 64;  // total cost exactly 0.98 s
  struct Case {
    const char* name;
    CompressionRatios r;
    CodecThroughputs tp;
    bool zstd_enabled;
    CodecChoice expected;
  };
  // At the fast rate a candidate costs its ratio plus 1/64 s, so ratio 0.5 costs 0.515625 s. A
  // later candidate wins only when strictly cheaper, in the order LZ4, Zstd, shuffled LZ4,
  // shuffled Zstd. In the slow row Zstd costs 1 + 0.4 = 1.4 s and loses despite its better ratio.
  // A NaN cost must not block a valid later candidate, although comparisons with NaN are false; if
  // every cost is NaN, the result is Raw.
  const Case cases[] = {
      {"equal costs keep lz4", ratios({}, {}, 0.5, 0.5), {fast, fast, fast, fast}, true, {Codec::Lz4, 1}},
      {"zstd strictly cheaper", ratios({}, {}, 0.5, 0.4), {fast, fast, fast, fast}, true, {Codec::Zstd, 1}},
      {"slow zstd loses", ratios({}, {}, 0.5, 0.4), {fast, 1024, fast, fast}, true, {Codec::Lz4, 1}},
      {"zstd disabled", ratios(0.5, 0.1, 0.5, 0.2), {fast, fast, fast, fast}, false, {Codec::Lz4, 1}},
      {"shuffled lz4 equal to zstd keeps zstd", ratios(0.3, {}, 0.5, 0.3), {fast, fast, fast, fast}, true,
       {Codec::Zstd, 1}},
      {"shuffled lz4 cheapest", ratios(0.2, {}, 0.5, 0.3), {fast, fast, fast, fast}, true,
       {Codec::ShuffledLz4, 4}},
      {"shuffled zstd cheapest", ratios(0.2, 0.1, 0.5, 0.3), {fast, fast, fast, fast}, true,
       {Codec::ShuffledZstd, 4}},
      {"shuffled zstd disabled", ratios(0.2, 0.1, 0.5, 0.3), {fast, fast, fast, fast}, false,
       {Codec::ShuffledLz4, 4}},
      {"exactly 0.98 of raw time", ratios({}, {}, at_limit, 1), {fast, fast, fast, fast}, true, {Codec::Lz4, 1}},
      {"just above 0.98", ratios({}, {}, std::nextafter(at_limit, 1.0), 1), {fast, fast, fast, fast}, true,
       {Codec::Raw, 1}},
      {"incompressible", ratios(1.0, 1.0, 1.0, 1.0), {fast, fast, fast, fast}, true, {Codec::Raw, 1}},
      {"lz4 cost not a number", ratios({}, {}, kNaN, 0.5), {fast, fast, fast, fast}, true, {Codec::Zstd, 1}},
      {"every cost not a number", ratios({}, {}, kNaN, kNaN), {fast, fast, fast, fast}, true, {Codec::Raw, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(n, c.r, 4, B, c.tp, c.zstd_enabled), c.expected) << c.name;
  }
  // An empty buffer costs nothing either way: LZ4.
  EXPECT_EQ(decide(0, ratios({}, {}, 0.5, 0.5), 1, B, {fast, fast, fast, fast}, true),
            (CodecChoice{Codec::Lz4, 1}));
}

// Pins exact outputs, so a changed mixing step or increment fails here instead of silently
// altering which buffers get probed.
TEST(AdaptiveProbe, SequenceStartsAtTheGoldenRatioStep) {
  // The first output of the SplitMix64 generator from state 0.
  EXPECT_EQ(ProbeSequence::unit_from(ProbeSequence::kStart),
            static_cast<double>(0xE220A8397B1DCDAFull >> 11) / 9007199254740992.0);
  ProbeSequence seq;
  EXPECT_EQ(seq.draw(), ProbeSequence::unit_from(ProbeSequence::kStart));
  // The state grows by kStart on each draw, so the second output comes from twice the start value.
  EXPECT_EQ(seq.draw(), ProbeSequence::unit_from(ProbeSequence::kStart * 2));
  for (int i = 0; i < 1000; ++i) {
    const double u = seq.draw();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

// A slowly varying float64 series: shuffling helps it.
Bytes float_walk(std::size_t values) {
  Bytes out(values * 8);
  double v = 100;
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < values; ++i) {
    // The cast to int comes before the subtraction; in unsigned arithmetic 0 - 1 would wrap to a
    // huge step. Each step is -0.25, 0 or 0.25, and the fixed seed makes the series the same on
    // every run.
    v += (static_cast<int>(rng() % 3) - 1) * 0.25;
    std::memcpy(out.data() + i * 8, &v, 8);
  }
  return out;
}

enum class Kind { Raw, Lz4, Zstd, Shuf };

// LZ4 containers have no magic of their own, so Lz4 is the fallback, also for anything shorter
// than 16 bytes. Shuf covers both shuffled codecs, so this cannot tell them apart.
Kind kind_of(const Bytes& c) {
  if (c.size() >= 16 && std::memcmp(c.data(), raw_magic().data(), 16) == 0) return Kind::Raw;
  if (c.size() >= 16 && std::memcmp(c.data(), zstd_magic().data(), 16) == 0) return Kind::Zstd;
  if (c.size() >= 16 && std::memcmp(c.data(), shuf_magic().data(), 16) == 0) return Kind::Shuf;
  return Kind::Lz4;
}

// GoogleTest builds a new fixture for each test, so the probe sequence and the request counter
// start afresh every time.
class AdaptiveCompress : public ::testing::Test {
 protected:
  AdaptiveSettings settings(double budget, bool byteshuffle = true) {
    return AdaptiveSettings{CodecParams{64, 3}, budget, true, byteshuffle};
  }
  AdaptiveCompressor compressor(double budget, bool byteshuffle = true) {
    // The compressor advances probes_ itself, and the callback captures this fixture, so a
    // compressor must not outlive the test that made it.
    return AdaptiveCompressor(settings(budget, byteshuffle), probes_, [this] {
      ++throughput_requests_;
      return CodecThroughputs{1e9, 1e8, 5e8, 5e7};
    });
  }
  ProbeSequence probes_;
  int throughput_requests_ = 0;
};

TEST_F(AdaptiveCompress, NoCompressFlagGivesRawAndNothingElse) {
  const auto c = compressor(1.0);
  for (const Bytes& data : {Bytes{}, float_walk(100)}) {
    auto out = c.compress(data, true, 8, CompressionRatios::uniform(0.5), 1e6);
    EXPECT_EQ(kind_of(out.container), Kind::Raw);
    // A raw container adds a fixed 28 bytes, including the 16-byte magic, and an empty buffer pays
    // them as well.
    EXPECT_EQ(out.container.size(), data.size() + 28);
    EXPECT_FALSE(out.ratios);
  }
  // Holds although a positive bandwidth was passed: the flag is honoured before any cost is
  // computed.
  EXPECT_EQ(throughput_requests_, 0);
  ProbeSequence fresh;
  EXPECT_EQ(probes_.draw(), fresh.draw());  // the sequence did not advance
}

TEST_F(AdaptiveCompress, EmptyBufferIsNeverProbed) {
  const auto c = compressor(1.0);
  auto plain = c.compress({}, false, 1, CompressionRatios::uniform(0.5), 0);
  EXPECT_FALSE(plain.ratios);
  // Four zero bytes of length prefix, then the single zero token that forms an LZ4 block with no
  // literals.
  EXPECT_EQ(plain.container, (Bytes{0, 0, 0, 0, 0}));
  auto shuffled = c.compress({}, false, 4, ratios(0.1, 0.1, 0.9, 0.9), 0);
  EXPECT_FALSE(shuffled.ratios);
  // Zero is a multiple of 4 and 0.1 is below 0.97 * 0.9, so even an empty buffer takes the
  // shuffled path.
  EXPECT_EQ(kind_of(shuffled.container), Kind::Shuf);
  EXPECT_EQ(decompress(shuffled.container), Bytes{});
  ProbeSequence fresh;
  // One draw is used per call even when the buffer is too small to probe, so the position in the
  // sequence does not depend on an empty length.
  fresh.draw();
  fresh.draw();
  EXPECT_EQ(probes_.draw(), fresh.draw());  // both calls drew
}

TEST_F(AdaptiveCompress, ShufflingNeedsAnEligibleItemSizeAndLength) {
  // Priors strongly favour shuffling; without probes only eligibility decides.
  const auto c = compressor(0.0);
  const CompressionRatios priors = ratios(0.1, 0.1, 0.9, 0.9);
  const Bytes data = float_walk(64);  // 512 bytes
  struct Case {
    std::uint8_t k;
    std::size_t len;
    Kind expected;
  };
  // 510 is divisible by 3 and 512 by 16, so those rows are refused for the item size itself. The
  // rows 511 with 8 and 510 with 4 are refused for the remainder. Item size 0 must be turned away
  // before any division.
  const Case cases[] = {
      {0, 512, Kind::Lz4}, {1, 512, Kind::Lz4}, {3, 510, Kind::Lz4},   {16, 512, Kind::Lz4},
      {2, 512, Kind::Shuf}, {4, 512, Kind::Shuf}, {8, 512, Kind::Shuf}, {8, 511, Kind::Lz4},
      {4, 510, Kind::Lz4},
  };
  for (const auto& cs : cases) {
    const ByteView input(data.data(), cs.len);
    auto out = c.compress(input, false, cs.k, priors, 0);
    // The item size is an 8-bit type that would print as a character, hence the cast.
    EXPECT_EQ(kind_of(out.container), cs.expected) << "k=" << int(cs.k) << " len=" << cs.len;
    EXPECT_FALSE(out.ratios);
    auto back = decompress(out.container);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), input.begin(), input.end()));
  }
  // Item size and length both qualify here, so only the byteshuffle switch can force plain LZ4.
  auto off = compressor(0.0, false).compress(data, false, 8, priors, 0);
  EXPECT_EQ(kind_of(off.container), Kind::Lz4);
}

TEST_F(AdaptiveCompress, ZeroBudgetNeverProbes) {
  const auto c = compressor(0.0);
  const Bytes data = float_walk(4096);
  // Probing depends on a draw, so one unprobed call would prove little. At 32768 bytes the buffer
  // is far above the size that a full budget always probes.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(c.compress(data, false, 8, CompressionRatios::uniform(0.5), 0).ratios);
}

TEST_F(AdaptiveCompress, FullBudgetProbesTheMiddleSample) {
  const auto c = compressor(1.0);
  // 4 trials of 64-byte chunks: a buffer of 256 bytes or more is always probed.
  const Bytes data = float_walk(40);  // 320 bytes
  auto out = c.compress(data, false, 8, CompressionRatios::uniform(0.5), 0);
  ASSERT_TRUE(out.ratios);
  // The offset is (320 - 64) / 2 = 128, so the sample is bytes 128 to 191. That is a multiple of
  // 8, so it holds eight whole doubles.
  const ByteView sample(data.data() + (320 - 64) / 2, 64);
  Bytes block;
  append_size_prepended_block(block, sample);
  // The measured ratio includes the length prefix, so a small sample that compresses badly can
  // exceed 1.
  EXPECT_DOUBLE_EQ(out.ratios->lz4, block.size() / 64.0);
  Bytes shuffled_block;
  append_size_prepended_block(shuffled_block, shuffle(sample, 8));
  ASSERT_TRUE(out.ratios->shuffled_lz4);
  EXPECT_DOUBLE_EQ(*out.ratios->shuffled_lz4, shuffled_block.size() / 64.0);
  EXPECT_TRUE(out.ratios->shuffled_zstd);
  EXPECT_GT(out.ratios->zstd, 0);
  // A direct probe gives identical ratios because the sample position follows from the buffer
  // length, not from the draw.
  EXPECT_EQ(c.probe(data, true, 8), *out.ratios);

  // Not eligible: the shuffled fields stay absent.
  auto plain = c.compress(data, false, 1, CompressionRatios::uniform(0.5), 0);
  ASSERT_TRUE(plain.ratios);
  EXPECT_FALSE(plain.ratios->shuffled_lz4);
  EXPECT_FALSE(plain.ratios->shuffled_zstd);
}

TEST_F(AdaptiveCompress, ThroughputsAreAskedForOnlyWhenABandwidthIsKnown) {
  // Without a bandwidth the choice never reads them, so a compressed message
  // frame does not wait for the calibration.
  const auto c = compressor(1.0);
  const Bytes data = float_walk(100);
  // Zero, negative and NaN all mean an unknown bandwidth. NaN fails every ordered comparison, so a
  // check for "<= 0" alone would let it through.
  for (double bandwidth : {0.0, -1.0, std::nan("")}) {
    auto out = c.compress(data, false, 8, CompressionRatios::uniform(0.5), bandwidth);
    EXPECT_EQ(decompress(out.container), data);
  }
  EXPECT_EQ(throughput_requests_, 0);
  auto out = c.compress(data, false, 8, CompressionRatios::uniform(0.5), 1e6);
  EXPECT_EQ(decompress(out.container), data);
  EXPECT_EQ(throughput_requests_, 1);
}

TEST_F(AdaptiveCompress, EncodesWithTheChosenCodec) {
  // With no budget the priors stand in for measurements, so each row steers the choice whatever
  // the data really compresses to.
  const auto c = compressor(0.0);
  const Bytes data = float_walk(2000);
  struct Case {
    const char* name;
    CompressionRatios priors;
    double bandwidth;
    Kind expected;
  };
  // The buffer is 16000 bytes. At 1e3 B/s raw takes 16 s, LZ4 at 0.9 about 14.4 s, Zstd at 0.3
  // about 4.8 s and shuffled Zstd at 0.1 about 1.6 s. At 1e12 B/s raw takes 16 ns, far less than
  // the 16 us LZ4 needs just to compress.
  const Case cases[] = {
      {"incompressible on a fast link", ratios(1, 1, 1, 1), 1e12, Kind::Raw},
      {"zstd on a slow link", ratios({}, {}, 0.9, 0.3), 1e3, Kind::Zstd},
      {"shuffled zstd on a slow link", ratios(0.5, 0.1, 0.9, 0.3), 1e3, Kind::Shuf},
      {"lz4 without bandwidth", ratios({}, {}, 0.9, 0.1), 0, Kind::Lz4},
  };
  for (const auto& cs : cases) {
    auto out = c.compress(data, false, 8, cs.priors, cs.bandwidth);
    EXPECT_EQ(kind_of(out.container), cs.expected) << cs.name;
    EXPECT_EQ(decompress(out.container), data) << cs.name;
  }
}

Bytes noise(std::size_t n, std::uint32_t seed = 5) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST_F(AdaptiveCompress, LentContainersSendLargeDataFromWhereItLies) {
  const auto c = compressor(1.0);  // always probed: 64-byte chunks, buffers of 128 bytes or more
  const Bytes random = noise(64 * 20 + 5);
  // Incompressible in the middle only: the quarters keep the full compression.
  Bytes mostly_zeros(64 * 20, 0);
  // The noise fills bytes 576 to 767, and the middle sample, bytes 608 to 671, lies wholly inside
  // it. The middle alone therefore looks incompressible, while most of the buffer is zeros.
  std::copy_n(random.begin(), 64 * 3, mostly_zeros.begin() + 64 * 9);
  struct Case {
    const char* name;
    // A reference, not a copy: lends_from() is asked about this very buffer, and a lent container
    // refers to its bytes, so the buffer must stay alive and unchanged until flatten() is done.
    const Bytes& data;
    bool no_compress;
    double bandwidth;
    Kind kind;
    bool lends;
  };
  const Case cases[] = {
      {"incompressible, LZ4 as literal runs", random, false, 0, Kind::Lz4, true},
      {"incompressible on a fast link, RAW", random, false, 1e12, Kind::Raw, true},
      {"compression off, RAW", random, true, 0, Kind::Raw, true},
      {"random only in the middle, real LZ4", mostly_zeros, false, 0, Kind::Lz4, false},
  };
  for (const auto& cs : cases) {
    auto lent = c.compress_lent(cs.data, cs.no_compress, 1, CompressionRatios::uniform(0.5), cs.bandwidth);
    const Bytes flat = lent.container.flatten();
    EXPECT_EQ(flat.size(), lent.container.size()) << cs.name;
    EXPECT_EQ(kind_of(flat), cs.kind) << cs.name;
    EXPECT_EQ(lent.container.lends_from(cs.data), cs.lends) << cs.name;
    EXPECT_EQ(decompress(flat), cs.data) << cs.name;
    // Only real compression has to shrink the data. Literal runs and RAW add framing around the
    // unchanged bytes and come out larger.
    if (!cs.lends) {
      EXPECT_LT(flat.size(), cs.data.size()) << cs.name;
    }
    // The owned form is the same bytes.
    auto owned = c.compress(cs.data, cs.no_compress, 1, CompressionRatios::uniform(0.5), cs.bandwidth);
    // Comparing two separate calls works because both are probed at this budget and size, so
    // differing draws cannot change the codec.
    EXPECT_EQ(owned.container, flat) << cs.name;
  }
}

TEST(AdaptiveCalibration, GivenLz4RateReplacesTheTiming) {
  const CodecThroughputs tp = calibrate(CodecParams{131072, 1}, 123.0);
  // The supplied rate must come back unchanged, hence exact equality. The other rates vary by
  // machine, so they are only required to be positive.
  EXPECT_EQ(tp.lz4, 123.0);
  EXPECT_GT(tp.zstd, 0);
  EXPECT_GT(tp.shuffled_lz4, 0);
  EXPECT_GT(tp.shuffled_zstd, 0);
}

TEST(AdaptiveCompressBuffer, ProcessWideEntryRoundTrips) {
  const Bytes data = float_walk(50000);
  // The test does not set this entry's budget or probe state, so it asserts the round trip, which
  // must hold for any codec, and not the container kind.
  auto out = compress_buffer(data, false, 8, CompressionRatios::uniform(cold_ratio()), 0);
  EXPECT_EQ(decompress(out.container), data);
  EXPECT_GT(codec_throughputs().lz4, 0);
  auto off = compress_buffer(data, true, 8, CompressionRatios::uniform(0.5), 0);
  EXPECT_EQ(kind_of(off.container), Kind::Raw);
}

}  // namespace
}  // namespace zelkor::comm::compression
