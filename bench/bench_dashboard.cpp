// The dashboard's live update on the scheduler thread: building one update
// from a busy state (workers, a full task-stream backlog, many prefixes),
// which holds the scheduler thread, and writing it as JSON, which each
// browser session does on the dashboard thread.

#include <benchmark/benchmark.h>

#include <string>

#include "core/scheduler/dispatch.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/dashboard/producer.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace zelkor;
using namespace zelkor::core::scheduler;
using zelkor::scheduler::dashboard::CloudCell;
using zelkor::scheduler::dashboard::DashboardUpdate;
using zelkor::scheduler::dashboard::ProducerReadings;
using zelkor::scheduler::dashboard::UpdateProducer;

namespace {

// `workers` workers holding tasks of `prefixes` prefixes, and `backlog`
// finished executions waiting for the next update.
std::unique_ptr<SchedulerState> busy_state(int workers, int prefixes, int backlog) {
  // All setup uses the same fixed time, so the state does not depend on the clock. `workers` and
  // `prefixes` must be above zero when there is a backlog, as both serve as divisors below.
  auto state = std::make_unique<SchedulerState>(SchedulerSettings{}, SchedulerTuning{}, Time{1, 1});
  for (int i = 0; i < workers; ++i) {
    handle_scheduler_message(*state,
                             core::to_scheduler::RegisterWorker{
                                 core::WorkerAddress("tcp://10.0.0." + std::to_string(i) + ":4000"), 8, 1ull << 34,
                                 std::nullopt, std::nullopt, std::nullopt},
                             Time{1, 1});
  }
  std::vector<core::TaskSpec> specs;
  // Twenty tasks per prefix: the 200 prefixes used by the benchmarks give 4,000 tasks.
  for (int p = 0; p < prefixes; ++p) {
    for (int i = 0; i < 20; ++i) {
      core::TaskSpec t;
      t.key = core::TaskKey("prefix" + std::to_string(p) + "-" + std::to_string(i));
      specs.push_back(std::move(t));
    }
  }
  // The keys are copied out first because the specs are moved into the message below.
  std::vector<core::TaskKey> wanted;
  for (const auto& t : specs) wanted.push_back(t.key);
  handle_scheduler_message(
      *state, core::to_scheduler::UpdateGraph{std::move(specs), wanted, core::ClientId("c1"), std::nullopt, std::nullopt},
      Time{1, 1});
  // Events go round the prefixes and workers in turn: with 200 prefixes and 10 workers, event 1234
  // lands on prefix 34 and worker 4. Each lasts 0.5 ms and starts 1 ms after the one before, so
  // 10,000 events span about 10 s.
  for (int i = 0; i < backlog; ++i) {
    TaskStreamEvent e;
    e.key = core::TaskKey("prefix" + std::to_string(i % prefixes) + "-" + std::to_string(i));
    e.worker = core::WorkerAddress("tcp://10.0.0." + std::to_string(i % workers) + ":4000");
    const std::uint64_t at = 1'000'000'000ull + static_cast<std::uint64_t>(i) * 1'000'000ull;
    e.startstops.push_back(core::Startstop{core::StartstopAction::Compute, at, at + 500'000});
    // Executions are written straight into the task stream, so a large backlog needs no task to be
    // run through the scheduler.
    core::scheduler::testing::tables_for_setup(*state).task_stream.record(std::move(e));
  }
  return state;
}

// Every iteration gets a new state and a new producer, so each build meets the full backlog and
// not what an earlier build left behind.
void BM_BuildUpdate(benchmark::State& bench) {
  const int workers = static_cast<int>(bench.range(0));
  core::SpanRecorder spans;
  CloudCell cloud;
  ProducerReadings readings;
  for (auto _ : bench) {
    bench.PauseTiming();
    auto state = busy_state(workers, 200, 10'000);
    UpdateProducer producer;
    bench.ResumeTiming();
    // The readings outlive the iterations, and their timestamp moves on by 100 ms for each build.
    readings.sample.timestamp_ns += 100'000'000;
    DashboardUpdate u = producer.build(*state, readings, spans, cloud);
    benchmark::DoNotOptimize(u);
    bench.PauseTiming();
    {
      // Moving the update into this inner scope destroys its contents while the clock is stopped;
      // left to the end of the iteration, that cost would be timed.
      DashboardUpdate gone = std::move(u);
    }
    // The state is also freed before timing resumes.
    state.reset();
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_BuildUpdate)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

// Builds one update up front and times only its conversion to JSON.
void BM_UpdateJson(benchmark::State& bench) {
  const int workers = static_cast<int>(bench.range(0));
  auto state = busy_state(workers, 200, 10'000);
  core::SpanRecorder spans;
  CloudCell cloud;
  ProducerReadings readings;
  readings.sample.timestamp_ns = 1;
  UpdateProducer producer;
  const DashboardUpdate u = producer.build(*state, readings, spans, cloud);
  std::size_t bytes = 0;
  for (auto _ : bench) {
    auto text = zelkor::scheduler::dashboard::dashboard_update_json(u);
    // The update is const, so the size of the last text can stand for every iteration in the
    // counters below.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  bench.counters["json_bytes"] = static_cast<double>(bytes);
  bench.SetBytesProcessed(static_cast<std::int64_t>(bytes) * bench.iterations());
}
BENCHMARK(BM_UpdateJson)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
