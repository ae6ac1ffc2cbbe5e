// Encode and decode throughput of the hottest messages: a batch of 1,000
// compute requests to one worker, a worker's heartbeat with its per-prefix
// tables, and the two frames a worker sends per finished task (its
// completion and the value for the client), decoded alone and from a read
// buffer of back-to-back frames as the scheduler receives them; a batch of
// completions and a graph of 1,000 tasks decoded; compute requests framed
// for sending.

#include <benchmark/benchmark.h>

#include <string>

#include "comm/framing/frame_decoder.hpp"
#include "comm/framing/framed_batches.hpp"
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

// A worker's batch of 20 no-op completions.
Message tasks_finished(std::size_t i) {
  to_scheduler::TasksFinished m;
  m.worker = "tcp://127.0.0.1:41234";
  for (std::size_t j = 0; j < 20; ++j) {
    auto one = std::get<to_scheduler::TaskFinished>(std::get<ToScheduler>(task_finished(i * 20 + j)).msg);
    m.tasks.push_back({one.key, one.nbytes, one.trace_ctx, one.thread_id, one.startstops, {}});
  }
  return ToScheduler{std::move(m)};
}

// One batch of 1,000 tasks of a map, as a client submits it: each task's key
// again in the wanted keys.
Message update_graph(std::size_t i) {
  to_scheduler::UpdateGraph m;
  const SharedBytes run_spec(std::string(120, 'p'));
  for (std::size_t j = 0; j < 1000; ++j) {
    const TaskKey key(fmt::format("noop-5f3a9c2e1b7d4e60a1c2b3d4e5f60718-{}", i * 1000 + j));
    m.tasks.push_back(TaskSpec{key, run_spec, {}, {0, static_cast<std::int32_t>(j)}, std::nullopt, {7, j}});
    m.keys.push_back(key);
  }
  m.client = "client-3e1f0c2a-7b5d-4c9e-8f6a-1d2b3c4d5e6f";
  m.group = "noop-1-call0";
  m.group_metadata = R"({"name": "noop", "count": 9000})";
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

// `n` messages (each `make(i)`, i < 64) framed for sending, as the senders
// frame a flush: the frames of a batch of them in one buffer.
void frame_sends(benchmark::State& state, Message (*make)(std::size_t), std::size_t n) {
  std::vector<Message> messages;
  for (std::size_t i = 0; i < n; ++i) messages.push_back(make(i & 63));
  std::size_t bytes = 0;
  for (auto _ : state) {
    zelkor::comm::framing::FramedBatches framed;
    if (!framed.append(messages)) state.SkipWithError("append failed");
    bytes = framed.size();
    benchmark::DoNotOptimize(framed.frames());
  }
  report(state, bytes / n);
}

// A batch of 10 compute requests to a worker (smaller than a frame that is
// compressed, so that the figure is the encoding's).
Message compute_tasks10(std::size_t i) {
  auto m = compute_batch(10);
  for (auto& t : std::get<to_worker::ComputeTasks>(std::get<ToWorker>(m).msg).tasks) t.trace_ctx.span_id += i;
  return m;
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

void BM_DecodeTasksFinished20(benchmark::State& state) { decode_each(state, tasks_finished); }
void BM_DecodeTasksFinished20General(benchmark::State& state) { decode_each(state, tasks_finished, true); }
void BM_DecodeUpdateGraph1000(benchmark::State& state) { decode_each(state, update_graph); }
void BM_DecodeUpdateGraph1000General(benchmark::State& state) { decode_each(state, update_graph, true); }
void BM_FrameSendComputeTasks10(benchmark::State& state) { frame_sends(state, compute_tasks10, 8); }
void BM_FrameSendTaskFinished(benchmark::State& state) { frame_sends(state, task_finished, 64); }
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
BENCHMARK(BM_DecodeTasksFinished20);
BENCHMARK(BM_DecodeTasksFinished20General);
BENCHMARK(BM_DecodeUpdateGraph1000);
BENCHMARK(BM_DecodeUpdateGraph1000General);
BENCHMARK(BM_FrameSendComputeTasks10);
BENCHMARK(BM_FrameSendTaskFinished);

BENCHMARK_MAIN();
