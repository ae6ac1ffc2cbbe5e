// Graph ordering cost per node for chains, tree reductions, random DAGs and
// a 2-D stencil at 10^4, 10^5 and 10^6 nodes, graphs where half the nodes
// are leaves on two random roots each (many competing targets), random DAGs
// whose dependencies reach back up to 200 nodes (roots and leaves scattered
// over the ids), the same with nodes that may have no dependencies (roots
// scattered too) and chains with shuffled ids. The "ns_per_node" counter
// should stay flat as the graphs grow, and so should "peak_bytes_per_node":
// the most memory one call had in use beyond its input, measured in a child
// process that orders the graph once.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string_view>
#include <vector>

#include "../tests/cpp/order_graphs.hpp"

using order_graphs::IndexedGraph;

namespace {

struct Prepared {
  IndexedGraph graph;
  std::vector<std::string_view> keys;
};

const Prepared& cached(const char* shape, std::size_t n, const std::function<IndexedGraph()>& make) {
  static std::map<std::pair<std::string_view, std::size_t>, Prepared> cache;
  auto [it, fresh] = cache.try_emplace({shape, n});
  if (fresh) {
    it->second.graph = make();
    it->second.keys.assign(it->second.graph.keys.begin(), it->second.graph.keys.end());
  }
  return it->second;
}

bool order_once(const Prepared& p) {
  const auto& g = p.graph;
  auto r = zelkor::core::order::order_indexed(p.keys, g.dep_ends, g.dep_targets, g.is_task, {});
  benchmark::DoNotOptimize(r);
  return r.has_value();
}

// A line of /proc/self/status in KiB, 0 when absent.
long status_kib(const char* field) {
  long value = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const std::size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, field, len) == 0) value = std::atol(line + len);
    }
    std::fclose(f);
  }
  return value;
}

// The peak resident memory of a child that orders the graph once, beyond
// what it held when it started (the input, shared with this process, and
// nothing the allocator kept from earlier runs); -1 when it failed.
double peak_bytes(const Prepared& p) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    malloc_trim(0);
    const long before = status_kib("VmRSS:");
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {  // peak := now
      std::fputs("5", f);
      std::fclose(f);
    }
    long grown = -1;
    try {
      if (order_once(p)) grown = status_kib("VmHWM:") - before;
    } catch (const std::bad_alloc&) {
    }
    const bool sent = write(fds[1], &grown, sizeof grown) == sizeof grown;
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  long grown = -1;
  if (child < 0 || read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return grown < 0 ? -1 : 1024.0 * static_cast<double>(grown);
}

void run(benchmark::State& state, const Prepared& p) {
  const auto& g = p.graph;
  // Run under a memory limit (prlimit --as) so that a graph too large
  // fails here rather than taking the machine's memory.
  try {
    for (auto _ : state) {
      if (!order_once(p)) state.SkipWithError("ordering failed");
    }
  } catch (const std::bad_alloc&) {
    state.SkipWithError("bad_alloc");
    return;
  }
  const double peak = peak_bytes(p);
  state.counters["peak_mb"] = peak / 1e6;
  state.counters["peak_bytes_per_node"] = peak / static_cast<double>(g.size());
  state.counters["nodes"] = static_cast<double>(g.size());
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(g.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_Chain(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run(state, cached("chain", n, [n] { return order_graphs::chain(n); }));
}

void BM_TreeReduction(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run(state, cached("tree", n, [n] { return order_graphs::tree_reduction(n, 2); }));
}

void BM_RandomDag(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run(state, cached("random", n, [n] { return order_graphs::random_dag(n, 42); }));
}

void BM_Stencil(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run(state, cached("stencil", n, [n] { return order_graphs::stencil(n, 100); }));
}

void BM_RootPairs(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run(state, cached("pairs", n, [n] { return order_graphs::root_pairs(n, 7); }));
}

void BM_RandomReach(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run(state, cached("reach", n, [n] { return order_graphs::random_reach(n, 42); }));
}

// Nodes may have no dependencies, so roots lie scattered among the rest.
void BM_RandomReachScattered(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run(state, cached("reach-scattered", n, [n] { return order_graphs::random_reach(n, 42, 200, 3, 0); }));
}

void BM_ShuffledChain(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run(state, cached("shuffled", n, [n] { return order_graphs::shuffled_chain(n, 42); }));
}

#define ORDER_SIZES ->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

BENCHMARK(BM_Chain) ORDER_SIZES;
BENCHMARK(BM_TreeReduction) ORDER_SIZES;
BENCHMARK(BM_RandomDag) ORDER_SIZES;
BENCHMARK(BM_Stencil) ORDER_SIZES;
BENCHMARK(BM_RootPairs) ORDER_SIZES;
BENCHMARK(BM_RandomReach) ORDER_SIZES;
BENCHMARK(BM_RandomReachScattered) ORDER_SIZES;
BENCHMARK(BM_ShuffledChain) ORDER_SIZES;

}  // namespace

BENCHMARK_MAIN();
