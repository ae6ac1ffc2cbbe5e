// Graph ordering cost per node for chains, tree reductions, random DAGs and
// a 2-D stencil at 10^4, 10^5 and 10^6 nodes, and graphs where half the
// nodes are leaves on two random roots each (many competing targets). The "ns_per_node" counter
// should stay flat as the graphs grow.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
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

void run(benchmark::State& state, const Prepared& p) {
  const auto& g = p.graph;
  for (auto _ : state) {
    auto r = zelkor::core::order::order_indexed(p.keys, g.dep_ends, g.dep_targets, g.is_task, {});
    if (!r) state.SkipWithError("ordering failed");
    benchmark::DoNotOptimize(r);
  }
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

#define ORDER_SIZES ->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

BENCHMARK(BM_Chain) ORDER_SIZES;
BENCHMARK(BM_TreeReduction) ORDER_SIZES;
BENCHMARK(BM_RandomDag) ORDER_SIZES;
BENCHMARK(BM_Stencil) ORDER_SIZES;
BENCHMARK(BM_RootPairs) ORDER_SIZES;

}  // namespace

BENCHMARK_MAIN();
