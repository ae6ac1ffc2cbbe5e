// Cost per call of the instrumentation on hot paths: a span that is
// recorded, a span while recording is off, a log call below the capture
// level with a capture hook installed, and captured lines.
#include <benchmark/benchmark.h>

#include "core/observe/log_buffer.hpp"
#include "core/observe/log_capture.hpp"
#include "core/observe/tracing.hpp"
#include "runtime/role_logs.hpp"

using namespace zelkor::core;

namespace {

// Argument: the ring's capacity (a small ring stays in cache; the default
// million-span ring does not).
void BM_SpanRecorded(benchmark::State& state) {
  disable_tracing();
  enable_tracing(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto span = open_span("bench.recorded", 1, 2);
    benchmark::DoNotOptimize(span);
  }
  disable_tracing();
  take_spans();
}
BENCHMARK(BM_SpanRecorded)->Arg(1000)->Arg(1'000'000);

void BM_SpanWithKeyRecorded(benchmark::State& state) {
  disable_tracing();
  enable_tracing(1'000'000);
  TaskKey key("inc-0123456789abcdef");
  for (auto _ : state) {
    auto span = span_with_key("bench.recorded", 1, 2, key);
    benchmark::DoNotOptimize(span);
  }
  disable_tracing();
  take_spans();
}
BENCHMARK(BM_SpanWithKeyRecorded);

void BM_SpanOff(benchmark::State& state) {
  disable_tracing();
  TaskKey key("inc-0123456789abcdef");
  for (auto _ : state) {
    auto span = span_with_key("bench.off", 1, 2, key);
    benchmark::DoNotOptimize(span);
  }
}
BENCHMARK(BM_SpanOff);

void BM_LogBelowCaptureLevel(benchmark::State& state) {
  auto [layer, receiver] = LogCaptureLayer::make(LogSourceScheduler{});
  layer.install();  // captures Info and above
  int value = 42;
  for (auto _ : state) {
    ZLOG_DEBUG("zelkor_core::bench", "value {}", value);
    benchmark::ClobberMemory();
  }
  set_thread_log_hook(LogHook{});
}
BENCHMARK(BM_LogBelowCaptureLevel);

void BM_LogCaptured(benchmark::State& state) {
  auto [layer, receiver] = LogCaptureLayer::make(LogSourceScheduler{});
  layer.install();
  std::vector<LogEntry> drained;
  int value = 42;
  std::size_t n = 0;
  for (auto _ : state) {
    ZLOG_INFO("zelkor_core::bench", "value {}", value);
    if (++n % 512 == 0) receiver.drain_into(drained);  // keep the queue from filling
  }
  set_thread_log_hook(LogHook{});
}
BENCHMARK(BM_LogCaptured);

// The lines a task writes in the scheduler (three, of texts and a number),
// through a role's hook and drained into a buffer as the role's drain does.
// Argument: the buffer's capacity (small: full, letting texts go for reuse).
void BM_LogRoleLines(benchmark::State& state) {
  auto [layer, receiver] = LogCaptureLayer::make(LogSourceScheduler{});
  zelkor::runtime::install_role_log_hook(layer);
  LogBuffer buffer(static_cast<std::uint64_t>(state.range(0)));
  std::vector<LogEntry> drained;
  const std::string key = "inc-0123456789abcdef0123456789abcdef-42";
  const std::string worker = "tcp://127.0.0.1:40123";
  const std::string client = "Client-0123456789abcdef";
  const std::string_view k = key, w = worker, c = client;
  std::size_t n = 0;
  for (auto _ : state) {
    ZLOG_INFO("client", "Preemptive GetData for key {} -> worker {} on behalf of client {} (task just assigned)", k,
              w, c);
    ZLOG_INFO("client", "ClientDesires for key {} (client {}): state={}, sending GetData to {}", k, c,
              std::string_view("processing"), w);
    ZLOG_INFO("client", "Forwarding TaskResult for key {} to client {} ({} bytes)", k, c, n);
    if (++n % 128 == 0) {
      receiver.drain_into(drained);
      buffer.push_all(drained);
    }
  }
  zelkor::runtime::remove_role_log_hook();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 3);
}
BENCHMARK(BM_LogRoleLines)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
