// HeapSet push / pop / remove at 10^6 entries, beside std::priority_queue.
#include <benchmark/benchmark.h>

#include <queue>
#include <random>
#include <vector>

#include "core/base/collections.hpp"

using namespace zelkor::core;

namespace {

constexpr std::size_t kN = 1'000'000;

// Built on the first call and shared by every benchmark here. Callers fetch the reference before
// their timed loop, so building a million strings stays out of the measurements.
const std::vector<TaskKey>& keys() {
  static const std::vector<TaskKey> k = [] {
    std::vector<TaskKey> v;
    v.reserve(kN);
    for (std::size_t i = 0; i < kN; ++i) v.emplace_back("task-" + std::to_string(i));
    return v;
  }();
  return k;
}

const std::vector<TaskPriority>& priorities() {
  static const std::vector<TaskPriority> p = [] {
    // The fixed seed gives each run the same priorities. The two fields allow 1000 * 1000 pairs
    // for a million draws, so some entries tie.
    std::mt19937_64 rng(42);
    std::vector<TaskPriority> v(kN);
    for (auto& x : v) x = TaskPriority{static_cast<std::int64_t>(rng() % 1000), static_cast<std::int32_t>(rng() % 1000)};
    return v;
  }();
  return p;
}

void BM_HeapSetPushPop(benchmark::State& state) {
  const auto& k = keys();
  const auto& p = priorities();
  for (auto _ : state) {
    // Created inside the timed loop, so each iteration starts empty and also pays for growth and
    // destruction.
    HeapSet<TaskKey, TaskPriority> h;
    for (std::size_t i = 0; i < kN; ++i) h.push(k[i], p[i]);
    while (auto e = h.pop()) benchmark::DoNotOptimize(e);
  }
  // An item is one entry, not one operation: its push and pop count once together.
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_HeapSetPushPop)->Unit(benchmark::kMillisecond);

void BM_HeapSetPushRemoveHalfPop(benchmark::State& state) {
  const auto& k = keys();
  const auto& p = priorities();
  for (auto _ : state) {
    HeapSet<TaskKey, TaskPriority> h;
    for (std::size_t i = 0; i < kN; ++i) h.push(k[i], p[i]);
    // Withdraws the even indices, leaving 500,000 entries for the pops below.
    for (std::size_t i = 0; i < kN; i += 2) h.remove(k[i]);
    while (auto e = h.pop()) benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_HeapSetPushRemoveHalfPop)->Unit(benchmark::kMillisecond);

// The queue pattern of root-ish tasks: each task pushed, then withdrawn.
void BM_HeapSetPushRemoveChurn(benchmark::State& state) {
  const auto& k = keys();
  const auto& p = priorities();
  for (auto _ : state) {
    HeapSet<TaskKey, TaskPriority> h;
    for (std::size_t i = 0; i < kN; ++i) {
      h.push(k[i], p[i]);
      // Starts at i = 1000 by removing k[0]; from then on 1,000 keys stay pushed after each step.
      if (i >= 1000) h.remove(k[i - 1000]);
    }
    benchmark::DoNotOptimize(h.heap_entries());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_HeapSetPushRemoveChurn)->Unit(benchmark::kMillisecond);

struct Entry {
  TaskPriority priority;
  std::uint64_t seq;
  TaskKey key;
  // With std::greater this puts the smallest priority on top; on a tie the lower seq wins, so
  // entry 3 leaves before entry 7.
  bool operator>(const Entry& o) const {
    if (priority != o.priority) return priority > o.priority;
    return seq > o.seq;
  }
};

void BM_StdPriorityQueuePushPop(benchmark::State& state) {
  const auto& k = keys();
  const auto& p = priorities();
  for (auto _ : state) {
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q;
    for (std::size_t i = 0; i < kN; ++i) q.push(Entry{p[i], i, k[i]});
    while (!q.empty()) {
      // top() returns a reference into the queue, so it must be used before pop() ends that
      // element's life.
      benchmark::DoNotOptimize(q.top());
      q.pop();
    }
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_StdPriorityQueuePushPop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
