// Compression containers at 64 MiB: compress and decompress throughput per
// codec on a float64 random walk, text-like bytes and incompressible random
// bytes, beside single calls of LZ4_compress_default, ZSTD_compress and
// memcpy on the same input. Chunk work uses the compression pool
// (ZELKOR_COMPRESS_THREADS, default 4; run with 1 to see the containers'
// own overhead over the library calls).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string_view>

#include "comm/compression/adaptive.hpp"
#include "comm/compression/containers.hpp"
#include "comm/compression/settings.hpp"

using namespace zelkor::comm::compression;

namespace {

// 67,108,864 bytes: small enough for the int sizes LZ4 takes, and a multiple of 8, so the
// generators that write 8 bytes at a time fill the buffer exactly.
constexpr std::size_t kSize = std::size_t(64) << 20;

// Each value is the previous one plus a normal step, so neighbours stay close together. The fixed
// seed gives every run the same data.
Bytes float_walk() {
  Bytes out(kSize);
  std::mt19937_64 rng(1);
  std::normal_distribution<double> step(0.0, 1.0);
  double v = 1000.0;
  for (std::size_t i = 0; i < kSize / 8; ++i) {
    v += step(rng);
    std::memcpy(out.data() + i * 8, &v, 8);
  }
  return out;
}

Bytes text_like() {
  static constexpr std::string_view kWords[] = {
      "the",     "task",   "worker", "scheduler", "of",     "and",       "result", "memory",
      "graph",   "key",    "to",     "in",        "data",   "transfer",  "a",      "is",
      "state",   "queue",  "for",    "released",  "waiting", "processing", "with",  "on",
      "compute", "client", "future", "priority",  "bytes",  "error",     "that",   "from"};
  Bytes out;
  out.reserve(kSize);
  // The geometric pick favours early words: "the" has a 15% chance and each later word 0.85 times
  // that of the one before. Picks past the table, under 1% of them, fall on the last word.
  std::mt19937 rng(2);
  std::geometric_distribution<int> pick(0.15);
  std::size_t line = 0;
  while (out.size() < kSize) {
    const auto word = kWords[std::min<int>(pick(rng), std::size(kWords) - 1)];
    out.insert(out.end(), word.begin(), word.end());
    // Counts the word and its separator. At 70, the word "the" makes 74, which is over 72, so the
    // line ends with a full stop and newline and the count restarts.
    line += word.size() + 1;
    if (line > 72) {
      out.push_back('.');
      out.push_back('\n');
      line = 0;
    } else {
      out.push_back(rng() % 11 == 0 ? ',' : ' ');
    }
  }
  // The last word or separator may run past kSize, so the text is cut to the exact length that
  // decode relies on.
  out.resize(kSize);
  return out;
}

Bytes random_bytes() {
  Bytes out(kSize);
  std::mt19937_64 rng(3);
  for (std::size_t i = 0; i < kSize; i += 8) {
    const std::uint64_t x = rng();
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// The first call builds all three inputs, whichever is asked for, and they stay in memory until
// exit. Both benchmarks fetch their reference before the timed loop, so generation is never
// measured.
const Bytes& input(int which) {
  static const Bytes walk = float_walk();
  static const Bytes text = text_like();
  static const Bytes random = random_bytes();
  return which == 0 ? walk : which == 1 ? text : random;
}

const char* input_name(int which) { return which == 0 ? "walk" : which == 1 ? "text" : "random"; }

// The values are the benchmark's codec arguments, and codecs() walks them from kRaw to kMemcpy, so
// a new codec belongs between those two and the order must match the legend at the end.
enum Codec { kRaw, kLz4, kZstd, kShufLz4, kShufZstd, kAdaptive, kDirectLz4, kDirectZstd, kMemcpy };

Bytes encode(int codec, const Bytes& data) {
  switch (codec) {
    case kRaw: return raw(data);
    case kLz4: return compress_parallel(data);
    case kZstd: return compress_zstd(data);
    // The two shuffled cases differ only in the last argument, 0 for LZ4 and 1 for Zstandard.
    case kShufLz4: return compress_shuffled(data, 8, 0);
    case kShufZstd: return compress_shuffled(data, 8, 1);
    case kAdaptive:
      return compress_buffer(data, false, 8, CompressionRatios::uniform(cold_ratio()), 0).container;
    case kDirectLz4: {
      // The buffer starts at the library's worst-case size, so compression cannot run out of room,
      // and is then cut to the size the call returned.
      Bytes out(LZ4_compressBound(static_cast<int>(data.size())));
      out.resize(LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                      reinterpret_cast<char*>(out.data()), static_cast<int>(data.size()),
                                      static_cast<int>(out.size())));
      return out;
    }
    case kDirectZstd: {
      Bytes out(ZSTD_compressBound(data.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), zstd_level()));
      return out;
    }
    default: {
      Bytes out(data.size());
      std::memcpy(out.data(), data.data(), data.size());
      return out;
    }
  }
}

// The direct codecs get an output buffer of kSize, which holds because every input has exactly
// that length.
Bytes decode(int codec, const Bytes& encoded) {
  switch (codec) {
    case kDirectLz4: {
      Bytes out(kSize);
      LZ4_decompress_safe(reinterpret_cast<const char*>(encoded.data()), reinterpret_cast<char*>(out.data()),
                          static_cast<int>(encoded.size()), static_cast<int>(out.size()));
      return out;
    }
    case kDirectZstd: {
      Bytes out(kSize);
      ZSTD_decompress(out.data(), out.size(), encoded.data(), encoded.size());
      return out;
    }
    case kMemcpy: {
      Bytes out(encoded.size());
      std::memcpy(out.data(), encoded.data(), encoded.size());
      return out;
    }
    default:
      // No codec is passed here: one decompress call reads every container that encode produces,
      // from kRaw to kAdaptive.
      return std::move(*decompress(encoded));
  }
}

void BM_Compress(benchmark::State& state) {
  const int codec = static_cast<int>(state.range(0));
  const Bytes& data = input(static_cast<int>(state.range(1)));
  std::size_t out_size = 0;
  for (auto _ : state) {
    Bytes out = encode(codec, data);
    // The size is kept for the ratio after the loop, which is output over input: 0.25 means a
    // quarter of the original, and above 1 means the data grew.
    out_size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(out_size) / static_cast<double>(data.size());
  state.SetLabel(input_name(static_cast<int>(state.range(1))));
}

void BM_Decompress(benchmark::State& state) {
  const int codec = static_cast<int>(state.range(0));
  const Bytes& data = input(static_cast<int>(state.range(1)));
  const Bytes encoded = encode(codec, data);
  // Checks the round trip once before timing, so a codec that returns wrong bytes is reported as
  // an error and not as a speed.
  if (decode(codec, encoded) != data) {
    state.SkipWithError("round trip failed");
    return;
  }
  for (auto _ : state) {
    Bytes out = decode(codec, encoded);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts decompressed bytes, so codecs with different ratios can be compared
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(input_name(static_cast<int>(state.range(1))));
}

// Registers every codec with every input: 9 codecs by 3 inputs, 27 cases per benchmark.
void codecs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"codec", "input"});
  for (int input = 0; input < 3; ++input) {
    for (int codec = kRaw; codec <= kMemcpy; ++codec) b->Args({codec, input});
  }
  // Wall-clock time, because chunk work runs on pool threads whose CPU time the calling thread's
  // clock would not include.
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

}  // namespace

// codec: 0 raw, 1 lz4, 2 zstd, 3 shuffled lz4, 4 shuffled zstd, 5 compress_buffer,
// 6 direct LZ4_compress_default, 7 direct ZSTD_compress, 8 memcpy.
// input: 0 float64 random walk, 1 text-like, 2 random bytes.
BENCHMARK(BM_Compress)->Apply(codecs);
BENCHMARK(BM_Decompress)->Apply(codecs);

BENCHMARK_MAIN();
