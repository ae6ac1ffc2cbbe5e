#pragma once
// Task graphs in the indexed form the ordering takes, built from small
// descriptions or generated in the common shapes (chains, tree reductions,
// random DAGs, stencils). Shared by the ordering tests and benchmark.

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/order/order.hpp"

namespace order_graphs {

struct IndexedGraph {
  std::vector<std::string> keys;
  std::vector<std::uint32_t> dep_ends;
  std::vector<std::uint32_t> dep_targets;
  std::vector<std::uint8_t> is_task;
  std::vector<std::string> external;

  std::size_t size() const { return keys.size(); }

  // Appends a task whose dependencies are node ids (external j is size()+j
  // of the final graph, so add externals' ids with external_id()).
  void add(std::string key, std::span<const std::uint32_t> deps, bool task = true) {
    keys.push_back(std::move(key));
    dep_targets.insert(dep_targets.end(), deps.begin(), deps.end());
    dep_ends.push_back(static_cast<std::uint32_t>(dep_targets.size()));
    is_task.push_back(task ? 1 : 0);
  }
  void add(std::string key, std::initializer_list<std::uint32_t> deps, bool task = true) {
    add(std::move(key), std::span<const std::uint32_t>(deps.begin(), deps.size()), task);
  }

  auto run() const {
    std::vector<std::string_view> k(keys.begin(), keys.end());
    std::vector<std::string_view> e(external.begin(), external.end());
    return zelkor::core::order::order_indexed(k, dep_ends, dep_targets, is_task, e);
  }
};

inline std::string key_of(std::size_t i) { return "n-" + std::to_string(i); }

// Node i depends on node i - 1.
inline IndexedGraph chain(std::size_t n) {
  IndexedGraph g;
  g.keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0) {
      g.add(key_of(i), {});
    } else {
      g.add(key_of(i), {static_cast<std::uint32_t>(i - 1)});
    }
  }
  return g;
}

// About n nodes: inputs first, then each level reduces groups of `fanin`
// nodes of the level below into one, up to a single final node.
inline IndexedGraph tree_reduction(std::size_t n, std::uint32_t fanin) {
  IndexedGraph g;
  std::size_t inputs = std::max<std::size_t>(1, n * (fanin - 1) / fanin);
  g.keys.reserve(n + fanin);
  std::uint32_t level_start = 0;
  for (std::size_t i = 0; i < inputs; ++i) g.add(key_of(i), {});
  std::uint32_t level_end = static_cast<std::uint32_t>(g.size());
  std::vector<std::uint32_t> deps;
  while (level_end - level_start > 1) {
    for (std::uint32_t i = level_start; i < level_end; i += fanin) {
      deps.clear();
      for (std::uint32_t j = i; j < std::min(level_end, i + fanin); ++j) deps.push_back(j);
      g.add(key_of(g.size()), deps);
    }
    level_start = level_end;
    level_end = static_cast<std::uint32_t>(g.size());
  }
  return g;
}

// Appends `count` random ids among the `window` before node i (i > 0).
inline void add_earlier(std::vector<std::uint32_t>& deps, std::mt19937_64& rng, std::uint32_t i,
                        std::uint32_t window, std::uint64_t count) {
  const std::uint32_t lo = i > window ? i - window : 0;
  for (std::uint64_t k = 0; k < count; ++k) deps.push_back(lo + static_cast<std::uint32_t>(rng() % (i - lo)));
}

// Nodes 0..n-1 in id order, node i depending on what `pick(i, rng, deps)`
// appends to `deps`.
template <class Pick>
IndexedGraph grown_graph(std::size_t n, std::uint64_t seed, Pick pick) {
  IndexedGraph g;
  g.keys.reserve(n);
  std::mt19937_64 rng(seed);
  std::vector<std::uint32_t> deps;
  for (std::uint32_t i = 0; i < n; ++i) {
    deps.clear();
    pick(i, rng, deps);
    g.add(key_of(i), deps);
  }
  return g;
}

// `roots` roots; every later node i depends on i - roots (so only the last
// `roots` nodes are leaves) and on up to two random nodes among the `window`
// before it.
inline IndexedGraph random_dag(std::size_t n, std::uint64_t seed, std::uint32_t roots = 8,
                               std::uint32_t window = 64) {
  return grown_graph(n, seed, [&](std::uint32_t i, std::mt19937_64& rng, std::vector<std::uint32_t>& deps) {
    if (i < roots) return;
    deps.push_back(i - roots);
    add_earlier(deps, rng, i, window, rng() % 3);
  });
}

// Every node but the first depends on `least` to `fan` random nodes among
// the `reach` before it. With at least one each, the graph has one root,
// leaves lie scattered over the whole id range, and each node reaches nearly
// every later leaf; with none allowed, roots lie scattered too.
inline IndexedGraph random_reach(std::size_t n, std::uint64_t seed, std::uint32_t reach = 200,
                                 std::uint32_t fan = 3, std::uint32_t least = 1) {
  return grown_graph(n, seed, [&](std::uint32_t i, std::mt19937_64& rng, std::vector<std::uint32_t>& deps) {
    if (i > 0) add_earlier(deps, rng, i, reach, least + rng() % (fan - least + 1));
  });
}

// A chain of n nodes whose ids are shuffled: the node at place p of the
// chain depends on the node at place p - 1, wherever their ids lie.
inline IndexedGraph shuffled_chain(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint32_t> id(n);  // place in the chain -> node id
  for (std::uint32_t p = 0; p < n; ++p) id[p] = p;
  std::mt19937_64 rng(seed);
  // By hand rather than std::shuffle, whose draws the library may change.
  for (std::size_t p = n; p > 1; --p) std::swap(id[p - 1], id[rng() % p]);
  std::vector<std::uint32_t> dep(n, 0);
  std::vector<std::uint8_t> has_dep(n, 0);
  for (std::size_t p = 1; p < n; ++p) {
    dep[id[p]] = id[p - 1];
    has_dep[id[p]] = 1;
  }
  IndexedGraph g;
  g.keys.reserve(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    if (has_dep[v]) {
      g.add(key_of(v), {dep[v]});
    } else {
      g.add(key_of(v), {});
    }
  }
  return g;
}

// The same tasks under shuffled ids: each keeps its key, its kind and its
// dependencies, and goes wherever the shuffle puts it. External keys keep
// their ids past the tasks.
inline IndexedGraph shuffled_ids(const IndexedGraph& g, std::uint64_t seed) {
  const std::size_t n = g.size();
  std::vector<std::uint32_t> old_of(n);  // new id -> old id
  for (std::uint32_t i = 0; i < n; ++i) old_of[i] = i;
  std::mt19937_64 rng(seed);
  for (std::size_t p = n; p > 1; --p) std::swap(old_of[p - 1], old_of[rng() % p]);
  std::vector<std::uint32_t> new_of(n);
  for (std::uint32_t i = 0; i < n; ++i) new_of[old_of[i]] = i;
  IndexedGraph out;
  out.external = g.external;
  std::vector<std::uint32_t> deps;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t o = old_of[i];
    deps.clear();
    for (std::uint32_t k = o == 0 ? 0 : g.dep_ends[o - 1]; k < g.dep_ends[o]; ++k) {
      const std::uint32_t t = g.dep_targets[k];
      deps.push_back(t < n ? new_of[t] : t);
    }
    out.add(g.keys[o], deps, g.is_task[o] != 0);
  }
  return out;
}

// Half the nodes are roots; each of the others depends on two random roots,
// so half the graph are leaves competing as targets.
inline IndexedGraph root_pairs(std::size_t n, std::uint64_t seed) {
  IndexedGraph g;
  g.keys.reserve(n);
  std::mt19937_64 rng(seed);
  const auto roots = static_cast<std::uint32_t>(std::max<std::size_t>(2, n / 2));
  for (std::uint32_t i = 0; i < roots; ++i) g.add(key_of(i), {});
  while (g.size() < n) {
    const auto a = static_cast<std::uint32_t>(rng() % roots);
    const auto b = static_cast<std::uint32_t>((a + 1 + rng() % (roots - 1)) % roots);
    g.add(key_of(g.size()), {a, b});
  }
  return g;
}

// A grid `width` wide, row by row; each node depends on its three
// neighbours in the previous row (two at the edges).
inline IndexedGraph stencil(std::size_t n, std::uint32_t width) {
  IndexedGraph g;
  const std::size_t rows = std::max<std::size_t>(1, n / width);
  g.keys.reserve(rows * width);
  std::vector<std::uint32_t> deps;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < width; ++c) {
      deps.clear();
      if (r > 0) {
        const auto above = static_cast<std::uint32_t>((r - 1) * width);
        if (c > 0) deps.push_back(above + c - 1);
        deps.push_back(above + c);
        if (c + 1 < width) deps.push_back(above + c + 1);
      }
      g.add(key_of(g.size()), deps);
    }
  }
  return g;
}

}  // namespace order_graphs
