// Pure state-machine throughput of the scheduler: a graph goes through its
// whole lifecycle (ingested, placed, completed by simulated workers, released
// by the client and forgotten) with no I/O. Reports tasks per second through
// the lifecycle, both for the whole loop and for the time inside the state's
// operations alone, and heap bytes per task at the peak.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <malloc.h>

#include "core/scheduler/dispatch.hpp"
#include "core/scheduler/slot_array.hpp"
#include "core/scheduler/state.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;

namespace {

// Heap bytes in use, with the large tables mapped apart from the heap;
// unlike the resident set it does not depend on what earlier runs left
// mapped.
std::uint64_t heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd + slot_memory::mapped_bytes();
}

struct Sim {
  std::unique_ptr<SchedulerState> state;
  Time now{1, 1};
  std::vector<WorkerAddress> workers;
  // Compute requests not yet answered, per worker, oldest first.
  TextMap<std::deque<TaskKey>> running;
  std::uint64_t completed = 0;
  // Time spent inside the state's operations alone, without the simulated
  // workers' bookkeeping (building their reports, taking the messages).
  std::chrono::steady_clock::duration in_state{};

  // What the messages make, kept from call to call as a driver's scratch:
  // each call fills the maps, which absorb empties keeping their tables.
  MessageMaps out;

  // Applies one message through the driver's entry, timed, and takes what
  // it makes.
  void apply(SchedulerMessage msg) {
    const auto start = std::chrono::steady_clock::now();
    handle_scheduler_message(*state, std::move(msg), now, out);
    in_state += std::chrono::steady_clock::now() - start;
    absorb(out);
  }

  explicit Sim(int nworkers) {
    SchedulerSettings settings{.event_log_capacity = 200000, .speculate_depth = 8, .transfer_credit_count = 0};
    state = std::make_unique<SchedulerState>(settings, SchedulerTuning{}, now);
    for (int i = 0; i < nworkers; ++i) {
      workers.emplace_back("tcp://10.0.0." + std::to_string(i) + ":4000");
      to_scheduler::RegisterWorker reg;
      reg.address = workers.back();
      reg.nthreads = 4;
      reg.memory_bytes = 1ull << 34;
      reg.memory_limit = 1ull << 34;
      MessageMaps maps = handle_scheduler_message(*state, std::move(reg), now);
      absorb(maps);
    }
  }

  // Takes what a worker would read off each message; a real connection
  // would encode it rather than copy it.
  void absorb(MessageMaps& maps) {
    for (auto& [w, list] : maps.worker_messages) {
      std::deque<TaskKey>& queue = running[w];
      for (std::size_t i = 0; i < list.size(); ++i) {
        // A connection reads each message's key as it encodes it; reading
        // them in order, a few ahead, keeps a long list of releases from
        // waiting on each key text in turn.
        if (i + 8 < list.size()) {
          if (auto* ahead = std::get_if<to_worker::FreeKeys>(&list[i + 8]); ahead != nullptr && !ahead->keys.empty())
            ahead->keys.front().prefetch();
        }
        WorkerMessage& m = list[i];
        if (auto* fk = std::get_if<to_worker::FreeKeys>(&m)) fk->keys.clear();
        if (auto* ct = std::get_if<to_worker::ComputeTask>(&m)) queue.push_back(std::move(ct->key));
        if (auto* sd = std::get_if<to_worker::SendData>(&m)) {
          // The destination reports the data as landed straight away.
          pending_landings.emplace_back(std::move(sd->keys), w, sd->to_worker);
        }
      }
    }
    // The tables keep their room; the lists go, as a server's go to its
    // senders.
    maps.worker_messages.clear();
    maps.client_messages.clear();
  }

  std::vector<std::tuple<std::vector<TaskKey>, WorkerAddress, WorkerAddress>> pending_landings;

  // Completes up to `batch` tasks per worker per round until nothing runs.
  void drain(std::size_t batch, std::uint64_t& peak) {
    // The heap is probed every 2^14 completions: the probe walks the
    // allocator's free lists, and probing per round would time it instead.
    std::uint64_t next_probe = completed + (1u << 14);
    bool any = true;
    std::uint64_t t = 2;
    while (any) {
      any = false;
      for (const WorkerAddress& w : workers) {
        auto& q = running[w];
        if (q.empty()) continue;
        any = true;
        std::vector<TaskFinishedSpec> reports;
        reports.reserve(std::min(batch, q.size()));
        for (std::size_t i = 0; i < batch && !q.empty(); ++i) {
          TaskFinishedSpec r;
          r.key = std::move(q.front());
          q.pop_front();
          r.nbytes = 64;
          r.startstops.push_back(Startstop{StartstopAction::Compute, t, t + 1000});
          reports.push_back(std::move(r));
        }
        t += 1000;
        now = Time{t, t};
        completed += reports.size();
        if (completed >= next_probe) {
          peak = std::max(peak, heap_bytes());
          next_probe = completed + (1u << 14);
        }
        apply(to_scheduler::TasksFinished{w, std::move(reports)});
        while (!pending_landings.empty()) {
          auto [keys, from, to] = std::move(pending_landings.back());
          pending_landings.pop_back();
          apply(to_scheduler::DataReceived{std::move(keys), std::move(from), std::move(to)});
        }
      }
    }
  }
};

// The first run in a fresh process also pays the kernel for every page it
// touches first; later runs reuse the memory the allocator kept. Both are
// reported: tasks_per_s is the mean of the runs after the first, which is
// what a long-running scheduler sees, and cold_tasks_per_s the first run.
void run_lifecycle(benchmark::State& bs, std::vector<TaskSpec> (*make)(std::size_t, std::vector<TaskKey>&),
                   std::size_t n) {
  double total_s = 0, cold_s = 0;
  std::uint64_t tasks = 0, cold_tasks = 0;
  double peak_per_task = 0;
  double ingest_s = 0, complete_s = 0, release_s = 0, state_s = 0;
  bool first = true;
  for (auto _ : bs) {
    bs.PauseTiming();
    std::vector<TaskKey> wanted;
    std::vector<TaskSpec> specs = make(n, wanted);
    const std::size_t count = specs.size();
    Sim sim(8);
    const std::uint64_t heap0 = heap_bytes();
    bs.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    sim.apply(to_scheduler::UpdateGraph{std::move(specs), wanted, ClientId("client"), {}, {}});
    const auto ingested = std::chrono::steady_clock::now();
    std::uint64_t peak = heap_bytes();
    sim.drain(64, peak);
    const auto drained = std::chrono::steady_clock::now();
    sim.apply(to_scheduler::ClientReleasesKeys{wanted, ClientId("client")});
    const auto t1 = std::chrono::steady_clock::now();
    if (!sim.state->view().tasks().empty() || sim.completed != count) bs.SkipWithError("graph did not complete");
    peak_per_task = std::max(peak_per_task, static_cast<double>(peak > heap0 ? peak - heap0 : 0) / static_cast<double>(count));
    const double run_s = std::chrono::duration<double>(t1 - t0).count();
    if (first && bs.max_iterations > 1) {
      first = false;
      cold_s = run_s;
      cold_tasks = count;
      continue;
    }
    ingest_s += std::chrono::duration<double>(ingested - t0).count();
    complete_s += std::chrono::duration<double>(drained - ingested).count();
    release_s += std::chrono::duration<double>(t1 - drained).count();
    total_s += run_s;
    state_s += std::chrono::duration<double>(sim.in_state).count();
    tasks += count;
  }
  const double runs = static_cast<double>(bs.max_iterations > 1 ? bs.max_iterations - 1 : 1);
  bs.counters["tasks_per_s"] = static_cast<double>(tasks) / total_s;
  // The same, counting only the time inside the state's operations.
  bs.counters["state_tasks_per_s"] = static_cast<double>(tasks) / state_s;
  if (cold_tasks != 0) bs.counters["cold_tasks_per_s"] = static_cast<double>(cold_tasks) / cold_s;
  bs.counters["bytes_per_task"] = peak_per_task;
  // Where the time of one run goes: ingestion, completions, the client's
  // release.
  bs.counters["ingest_s"] = ingest_s / runs;
  bs.counters["complete_s"] = complete_s / runs;
  bs.counters["release_s"] = release_s / runs;
}

std::vector<TaskSpec> independent(std::size_t n, std::vector<TaskKey>& wanted) {
  std::vector<TaskSpec> specs(n);
  for (std::size_t i = 0; i < n; ++i) {
    specs[i].key = TaskKey("inc-" + std::to_string(i));
    specs[i].priority = {0, static_cast<std::int32_t>(i)};
    wanted.push_back(specs[i].key);
  }
  return specs;
}

// A binary reduction with about n nodes; only the root is wanted.
std::vector<TaskSpec> tree(std::size_t n, std::vector<TaskKey>& wanted) {
  std::vector<TaskSpec> specs;
  std::vector<TaskKey> level;
  const std::size_t leaves = (n + 1) / 2;
  for (std::size_t i = 0; i < leaves; ++i) {
    TaskSpec s;
    s.key = TaskKey("leaf-" + std::to_string(i));
    s.priority = {0, static_cast<std::int32_t>(specs.size())};
    level.push_back(s.key);
    specs.push_back(std::move(s));
  }
  int depth = 0;
  while (level.size() > 1) {
    ++depth;
    std::vector<TaskKey> next;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      TaskSpec s;
      s.key = TaskKey("sum-" + std::to_string(depth) + "-" + std::to_string(i / 2));
      s.dependencies.push_back(level[i]);
      if (i + 1 < level.size()) s.dependencies.push_back(level[i + 1]);
      s.priority = {0, static_cast<std::int32_t>(specs.size())};
      next.push_back(s.key);
      specs.push_back(std::move(s));
    }
    level = std::move(next);
  }
  wanted.push_back(level.front());
  return specs;
}

void BM_IndependentTasks(benchmark::State& bs) { run_lifecycle(bs, independent, 1'000'000); }
void BM_TreeReduction(benchmark::State& bs) { run_lifecycle(bs, tree, 100'000); }
// The same lifecycle at a size whose records stay in the caches: how much of
// the large run's cost is memory traffic.
void BM_IndependentTasksSmall(benchmark::State& bs) { run_lifecycle(bs, independent, 10'000); }

}  // namespace

BENCHMARK(BM_IndependentTasks)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeReduction)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndependentTasksSmall)->Iterations(20)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Freed memory stays with the allocator, as in a scheduler that has run
  // graphs before, instead of going back to the kernel between runs.
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
