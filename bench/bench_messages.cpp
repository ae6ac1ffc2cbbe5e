// Encode and decode throughput of the two hottest messages: a batch of 1,000
// compute requests to one worker, and a worker's heartbeat with its
// per-prefix tables.

#include <benchmark/benchmark.h>

#include <string>

#include "core/wire/messages.hpp"

using namespace zelkor::core;

namespace {

Message compute_batch(std::size_t n) {
  to_worker::ComputeTasks batch;
  batch.tasks.reserve(n);
  const SharedBytes run_spec(std::string(200, 'p'));
  for (std::size_t i = 0; i < n; ++i) {
    ComputeTaskSpec t;
    t.key = TaskKey(fmt::format("('inc-5f3a9c2e1b', {})", i));
    t.priority = {static_cast<std::int64_t>(i), 0};
    t.run_spec = run_spec;
    t.dependencies = {TaskKey(fmt::format("('load-8d2e', {})", i)), TaskKey(fmt::format("('load-8d2e', {})", i + 1))};
    t.trace_ctx = {7, i};
    t.release_on_complete = {t.dependencies[0]};
    batch.tasks.push_back(std::move(t));
  }
  return ToWorker{"tcp://10.0.0.7:40123", batch};
}

Message heartbeat(std::size_t prefixes) {
  WorkerMetrics m;
  m.timestamp_ns = 1'700'000'000'000'000'000ull;
  m.cpu_percent = 87.5;
  m.memory_bytes = 3'000'000'000ull;
  for (std::size_t i = 0; i < prefixes; ++i) {
    TransferPrefixMetrics t;
    t.send_msgs = 12.5;
    t.send_keys = 100 + i;
    t.codecs.add(CodecSlot::Lz4, 1 << 20, 1 << 18);
    m.transfer_prefixes.emplace_back(fmt::format("prefix-{}", i), t);
    SpillPrefixMetrics s;
    s.spill_keys = 10 + i;
    s.codecs.add(CodecSlot::Zstd, 1 << 22, 1 << 20);
    m.spill_prefixes.emplace_back(fmt::format("prefix-{}", i), s);
  }
  return ToScheduler{to_scheduler::Heartbeat{"tcp://10.0.0.7:40123", m}};
}

void report(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["msg_bytes"] = static_cast<double>(bytes);
}

void encode(benchmark::State& state, const Message& m) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    Bytes out = encode_message(m);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, bytes);
}

void decode(benchmark::State& state, const Message& m) {
  const Bytes in = encode_message(m);
  for (auto _ : state) {
    auto back = Message::deserialize(in);
    benchmark::DoNotOptimize(back);
  }
  report(state, in.size());
}

void BM_EncodeComputeTasks1000(benchmark::State& state) { encode(state, compute_batch(1000)); }
void BM_DecodeComputeTasks1000(benchmark::State& state) { decode(state, compute_batch(1000)); }
void BM_EncodeHeartbeat(benchmark::State& state) { encode(state, heartbeat(static_cast<std::size_t>(state.range(0)))); }
void BM_DecodeHeartbeat(benchmark::State& state) { decode(state, heartbeat(static_cast<std::size_t>(state.range(0)))); }

}  // namespace

BENCHMARK(BM_EncodeComputeTasks1000);
BENCHMARK(BM_DecodeComputeTasks1000);
BENCHMARK(BM_EncodeHeartbeat)->Arg(0)->Arg(16);
BENCHMARK(BM_DecodeHeartbeat)->Arg(0)->Arg(16);

BENCHMARK_MAIN();
