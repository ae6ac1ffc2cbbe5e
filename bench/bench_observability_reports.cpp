// The observability reports that walk the whole scheduler state, over a
// large one: 100 000 tasks (a wide fan-out from one root, then a tree of
// reductions) and a full event log. Each report is computed on the
// scheduler thread, so its time is time the scheduler stands still.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/scheduler/dispatch.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/table_setup.hpp"
#include "scheduler/observability/events.hpp"
#include "scheduler/observability/graph.hpp"
#include "scheduler/observability/task_detail.hpp"
#include "scheduler/observability/tasks.hpp"

using namespace zelkor;
using namespace zelkor::core::scheduler;
namespace obs = zelkor::scheduler::observability;

namespace {

constexpr int kLeaves = 80000;
constexpr int kFanIn = 4;

core::TaskSpec task(std::string key, std::vector<std::string> deps, std::int32_t order) {
  core::TaskSpec t;
  t.key = core::TaskKey(key);
  t.run_spec = core::SharedBytes(std::string_view("payload"));
  for (auto& d : deps) t.dependencies.emplace_back(d);
  t.priority = core::TaskPriority{0, order};
  return t;
}

// Built once: a root, kLeaves tasks reading it, then sums of kFanIn until
// one is left; one worker, so most tasks wait.
SchedulerState& big_state() {
  static std::unique_ptr<SchedulerState> state = [] {
    SchedulerSettings settings{.event_log_capacity = 200000, .speculate_depth = 0, .transfer_credit_count = 0};
    auto s = std::make_unique<SchedulerState>(settings, SchedulerTuning{}, Time{1, 1});
    handle_scheduler_message(*s,
                             core::to_scheduler::RegisterWorker{core::WorkerAddress("tcp://10.0.0.1:4000"), 8, 1ull << 34,
                                                                std::nullopt, std::nullopt, std::nullopt},
                             Time{1, 1});
    std::vector<core::TaskSpec> specs;
    specs.push_back(task("root-0", {}, 0));
    std::vector<std::string> level;
    for (int i = 0; i < kLeaves; ++i) {
      level.push_back("leaf-" + std::to_string(i));
      specs.push_back(task(level.back(), {"root-0"}, i + 1));
    }
    for (int depth = 0; level.size() > 1; ++depth) {
      std::vector<std::string> next;
      for (std::size_t i = 0; i < level.size(); i += kFanIn) {
        std::vector<std::string> deps(level.begin() + static_cast<std::ptrdiff_t>(i),
                                      level.begin() + static_cast<std::ptrdiff_t>(std::min(i + kFanIn, level.size())));
        next.push_back("sum" + std::to_string(depth) + "-" + std::to_string(i));
        specs.push_back(task(next.back(), deps, static_cast<std::int32_t>(specs.size())));
      }
      level = std::move(next);
    }
    handle_scheduler_message(*s,
                             core::to_scheduler::UpdateGraph{std::move(specs), {core::TaskKey(level.front())},
                                                             core::ClientId("c1"), std::nullopt, std::nullopt},
                             Time{1, 1});
    // Fill the event log to its capacity.
    for (std::uint64_t i = 0; s->view().events().total() < 200000; ++i)
      testing::TableSetup::log_event(*s, ev::DataFreed{core::TaskKey("leaf-" + std::to_string(i % kLeaves)),
                                                       core::WorkerAddress("tcp://10.0.0.1:4000")});
    return s;
  }();
  return *state;
}

void BM_Graph(benchmark::State& st) {
  const SchedulerState& s = big_state();
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string json = obs::graph_json(obs::compute_graph(s, 0));
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  st.counters["tasks"] = static_cast<double>(s.view().tasks().size());
  st.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Graph)->Unit(benchmark::kMillisecond);

void BM_TaskListFiltered(benchmark::State& st) {
  const SchedulerState& s = big_state();
  for (auto _ : st) benchmark::DoNotOptimize(obs::compute_tasks_report(s, {.state = "waiting", .prefix = "sum0"}, 0));
}
BENCHMARK(BM_TaskListFiltered)->Unit(benchmark::kMillisecond);

// The root has kLeaves dependents; its leaves have no worker, so every row
// looks through the full event log for one.
void BM_TaskDetailWideRoot(benchmark::State& st) {
  const SchedulerState& s = big_state();
  for (auto _ : st) benchmark::DoNotOptimize(obs::compute_task_detail(s, "root-0", 0));
}
BENCHMARK(BM_TaskDetailWideRoot)->Unit(benchmark::kMillisecond);

void BM_EventsByKey(benchmark::State& st) {
  const SchedulerState& s = big_state();
  for (auto _ : st) benchmark::DoNotOptimize(obs::compute_events(s, {.key = "leaf-7"}, 0));
}
BENCHMARK(BM_EventsByKey)->Unit(benchmark::kMillisecond);

void BM_Story(benchmark::State& st) {
  const SchedulerState& s = big_state();
  for (auto _ : st) benchmark::DoNotOptimize(obs::compute_story(s, "leaf-7", 0));
}
BENCHMARK(BM_Story)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
