// Encode and decode throughput of the hottest messages: a batch of 1,000
// compute requests to one worker, a worker's heartbeat with its per-prefix
// tables, and the two frames a worker sends per finished task (its
// completion and the value for the client), decoded alone and from a read
// buffer of back-to-back frames as the scheduler receives them.

#include <benchmark/benchmark.h>

#include <string>

#include "comm/framing/frame_decoder.hpp"
#include "comm/framing/frames.hpp"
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

// A worker's completion of one no-op task, as a worker sends it.
Message task_finished(std::size_t i) {
  to_scheduler::TaskFinished m;
  m.key = TaskKey(fmt::format("('noop-5f3a9c2e1b7d4e60a1c2b3d4e5f60718', {})", 1000 + i));
  m.worker = "tcp://127.0.0.1:41234";
  m.nbytes = 16;
  m.trace_ctx = {0x1234567890abcdefull, 0xfedcba0987654321ull};
  m.thread_id = 0x9e3779b97f4a7c15ull;
  m.startstops = {{StartstopAction::Compute, 1'700'000'000'000'000'000ull, 1'700'000'000'000'020'000ull}};
  return ToScheduler{std::move(m)};
}

// The value of one no-op task for the client that wants it.
Message data_for_client(std::size_t i) {
  to_scheduler::DataForClient m;
  m.key = TaskKey(fmt::format("('noop-5f3a9c2e1b7d4e60a1c2b3d4e5f60718', {})", 1000 + i));
  m.value.header = Bytes{0x80, 0x05, 0x4e, 0x2e};
  m.client = "client-3e1f0c2a-7b5d-4c9e-8f6a-1d2b3c4d5e6f";
  return ToScheduler{std::move(m)};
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

// 64 distinct messages, decoded in turn; with `general`, by the general
// decoder alone, without the shortcut for these shapes.
void decode_each(benchmark::State& state, Message (*make)(std::size_t), bool general = false) {
  std::vector<Bytes> in;
  for (std::size_t i = 0; i < 64; ++i) in.push_back(encode_message(make(i)));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& bytes = in[i++ & 63];
    auto back = general ? wire_decode<Message>(bytes) : Message::deserialize(bytes);
    benchmark::DoNotOptimize(back);
  }
  report(state, in[0].size());
}

// The frames of 64 messages back to back in one read buffer, taken one
// frame at a time by a frame decoder.
void frames_each(benchmark::State& state, Message (*make)(std::size_t)) {
  std::vector<Message> messages;
  for (std::size_t i = 0; i < 64; ++i) messages.push_back(make(i));
  Bytes buffer;
  if (!zelkor::comm::framing::frame_batch(messages, buffer)) state.SkipWithError("frame_batch failed");
  zelkor::comm::framing::FrameDecoder decoder;
  std::span<const std::uint8_t> rest;
  for (auto _ : state) {
    if (rest.empty()) rest = buffer;
    auto fed = decoder.feed(rest);
    rest = rest.subspan(fed.consumed);
    benchmark::DoNotOptimize(fed);
  }
  report(state, buffer.size() / 64);
}

void BM_DecodeTaskFinished(benchmark::State& state) { decode_each(state, task_finished); }
void BM_DecodeDataForClient(benchmark::State& state) { decode_each(state, data_for_client); }
void BM_DecodeTaskFinishedGeneral(benchmark::State& state) { decode_each(state, task_finished, true); }
void BM_DecodeDataForClientGeneral(benchmark::State& state) { decode_each(state, data_for_client, true); }
void BM_FrameTaskFinished(benchmark::State& state) { frames_each(state, task_finished); }
void BM_FrameDataForClient(benchmark::State& state) { frames_each(state, data_for_client); }

void BM_EncodeComputeTasks1000(benchmark::State& state) { encode(state, compute_batch(1000)); }
void BM_DecodeComputeTasks1000(benchmark::State& state) { decode(state, compute_batch(1000)); }
void BM_EncodeHeartbeat(benchmark::State& state) { encode(state, heartbeat(static_cast<std::size_t>(state.range(0)))); }
void BM_DecodeHeartbeat(benchmark::State& state) { decode(state, heartbeat(static_cast<std::size_t>(state.range(0)))); }

}  // namespace

BENCHMARK(BM_EncodeComputeTasks1000);
BENCHMARK(BM_DecodeComputeTasks1000);
BENCHMARK(BM_EncodeHeartbeat)->Arg(0)->Arg(16);
BENCHMARK(BM_DecodeHeartbeat)->Arg(0)->Arg(16);
BENCHMARK(BM_DecodeTaskFinished);
BENCHMARK(BM_DecodeDataForClient);
BENCHMARK(BM_DecodeTaskFinishedGeneral);
BENCHMARK(BM_DecodeDataForClientGeneral);
BENCHMARK(BM_FrameTaskFinished);
BENCHMARK(BM_FrameDataForClient);

BENCHMARK_MAIN();
