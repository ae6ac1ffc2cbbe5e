// Wire encoding throughput: 10,000 small records, and one 64 MiB byte buffer
// beside memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/wire/values.hpp"
#include "core/wire/wire.hpp"

using namespace zelkor::core;

namespace {

// The shape of a per-task completion record.
struct SmallRecord {
  TaskKey key;
  std::uint64_t nbytes = 0;
  std::string type_name;
  std::optional<WorkerAddress> worker;
  TaskPriority priority;
  std::vector<TaskKey> dependencies;
  bool flag = false;
};

// Visits the fields in declaration order. A field added to SmallRecord must be listed here too, or
// the record benchmarks would not cover it.
template <class Ar>
void serialize(Ar& ar, SmallRecord& r) {
  ar(r.key, r.nbytes, r.type_name, r.worker, r.priority, r.dependencies, r.flag);
}

constexpr std::size_t kRecords = 10'000;
constexpr std::size_t kBufferBytes = std::size_t{64} << 20;

// The records are built once, on the first call. Callers fetch them before their timing loop
// starts, so this setup is not part of a measurement.
const std::vector<SmallRecord>& records() {
  static const std::vector<SmallRecord> r = [] {
    // A fixed seed makes nbytes the same in each run, so the encoded input does not change between
    // runs.
    std::mt19937_64 rng(1);
    std::vector<SmallRecord> v(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      auto& x = v[i];
      x.key = "('inc-5f2c9a7e41', " + std::to_string(i) + ")";
      x.nbytes = rng() % 100000;
      x.type_name = "numpy.ndarray";
      // Odd records carry a worker and even ones do not, so both states of the optional are
      // exercised.
      if (i % 2) x.worker = "tcp://10.0.0.7:40123";
      x.priority = {static_cast<std::int64_t>(i), 0};
      x.dependencies = {"load-abc-" + std::to_string(i), "load-def-" + std::to_string(i)};
      x.flag = i % 3 == 0;
    }
    return v;
  }();
  return r;
}

const SerializedValue& big_value() {
  static const SerializedValue v = [] {
    SerializedValue s;
    s.header = Bytes(64, 7);
    Bytes buf(kBufferBytes);
    // Writes one byte per 4096-byte step, 16,384 writes for 64 MiB. The value is the step's index
    // cut to eight bits: offset 4096 gets 1, and offset 1,052,672 (step 257) gets 1 again.
    for (std::size_t i = 0; i < buf.size(); i += 4096) buf[i] = static_cast<std::uint8_t>(i >> 12);
    s.buffers.push_back(std::move(buf));
    return s;
  }();
  return v;
}

// `bytes` and `items` are per iteration. Call this after the timing loop, when iterations() is the
// full count.
void report(benchmark::State& state, std::size_t bytes, std::size_t items) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

void BM_RecordsSize(benchmark::State& state) {
  const auto& r = records();
  std::size_t n = 0;
  // The assignment inside the call keeps the last size for report, while DoNotOptimize keeps the
  // computation from being dropped.
  for (auto _ : state) benchmark::DoNotOptimize(n = wire_size(r));
  report(state, n, kRecords);
}

template <class T>
void encode_case(benchmark::State& state, const T& value, std::size_t items) {
  std::size_t n = 0;
  for (auto _ : state) {
    // The output is created and destroyed inside the loop, so its allocation and release are timed
    // as well.
    Bytes out = wire_encode(value);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, n, items);
}

// T appears in no parameter, so callers must name it. Throughput is counted in encoded input
// bytes, not in the size of the decoded objects.
template <class T>
void decode_case(benchmark::State& state, const Bytes& in, std::size_t items) {
  for (auto _ : state) {
    auto got = wire_decode<T>(in);
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(&*got);
  }
  report(state, in.size(), items);
}

void BM_RecordsEncode(benchmark::State& state) { encode_case(state, records(), kRecords); }
void BM_RecordsDecode(benchmark::State& state) {
  // The input is encoded once, before the loop; the temporary lives until decode_case returns.
  decode_case<std::vector<SmallRecord>>(state, wire_encode(records()), kRecords);
}
void BM_BufferEncode(benchmark::State& state) { encode_case(state, big_value(), 1); }
void BM_BufferDecode(benchmark::State& state) { decode_case<SerializedValue>(state, wire_encode(big_value()), 1); }

// The floor for the buffer cases: the same bytes copied into a new buffer
// (allocation and first touch included, as the codec pays them) ...
void BM_MemcpyFresh(benchmark::State& state) {
  const Bytes& src = big_value().buffers[0];
  for (auto _ : state) {
    Bytes dst;
    // reserve followed by insert allocates once and writes each byte once; constructing with a
    // size would first fill the buffer and add a second pass.
    dst.reserve(src.size());
    dst.insert(dst.end(), src.begin(), src.end());
    benchmark::DoNotOptimize(dst.data());
  }
  report(state, src.size(), 1);
}

// ... and into a buffer that is already mapped.
void BM_MemcpyWarm(benchmark::State& state) {
  const Bytes& src = big_value().buffers[0];
  // Constructing with a size writes the whole buffer here, so page faults fall outside the timed
  // loop.
  Bytes dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume the copied bytes are read, so it cannot drop the repeated memcpy.
    benchmark::ClobberMemory();
  }
  report(state, src.size(), 1);
}

}  // namespace

BENCHMARK(BM_RecordsSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordsEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordsDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BufferEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyWarm)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
