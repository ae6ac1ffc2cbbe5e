#include "core/order/graph.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/order/live_paths.hpp"
#include "core/order/sorting.hpp"

namespace zelkor::core::order {

namespace {

std::unexpected<OrderError> invalid(std::string text) {
  return std::unexpected(OrderError::invalid_input(std::move(text)));
}

}  // namespace

std::expected<Graph, OrderError> build_graph(std::span<const std::string_view> keys,
                                             std::span<const std::uint32_t> dep_ends,
                                             std::span<const std::uint32_t> dep_targets,
                                             std::span<const std::uint8_t> is_task,
                                             std::span<const std::string_view> external_keys) {
  const std::size_t n = keys.size();
  if (n != dep_ends.size() || n != is_task.size()) {
    return invalid(fmt::format("length mismatch: {} keys, {} dep ends, {} is_task flags", n,
                               dep_ends.size(), is_task.size()));
  }
  Graph g;
  if (n == 0) return g;
  if (dep_ends.back() != dep_targets.size()) {
    return invalid(fmt::format("dep_ends end at {} but there are {} dep targets", dep_ends.back(),
                               dep_targets.size()));
  }

  const std::size_t m = external_keys.size();
  g.n = static_cast<std::uint32_t>(n);
  g.size = static_cast<std::uint32_t>(n + m);
  const std::uint64_t node_count = n + m;

  g.keys.tasks = keys;
  g.keys.external = external_keys;
  auto& order = g.keys.external_order;
  order.resize(m);
  for (std::uint32_t j = 0; j < m; ++j) order[j] = j;
  sort_run(order.begin(), order.end(),
           [&](std::uint32_t a, std::uint32_t b) { return external_keys[a] < external_keys[b]; });
  for (std::size_t r = 1; r < m; ++r) {
    if (external_keys[order[r - 1]] == external_keys[order[r]]) {
      return invalid(fmt::format("duplicate external key: {}", external_keys[order[r]]));
    }
  }
  std::vector<std::uint32_t> rank(m);
  for (std::uint32_t r = 0; r < m; ++r) rank[order[r]] = r;

  g.deps.ends.reserve(node_count + 1);
  g.deps.targets.reserve(dep_targets.size());
  std::uint32_t prev = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t end = dep_ends[i];
    if (end < prev || end > dep_targets.size()) {
      return invalid(fmt::format("dep_ends not monotonic at task {}", i));
    }
    const std::size_t row_start = g.deps.targets.size();
    for (std::uint32_t k = prev; k < end; ++k) {
      std::uint32_t t = dep_targets[k];
      if (t >= node_count) {
        return invalid(fmt::format("dep id {} out of range for {} nodes", t, node_count));
      }
      if (t >= n) t = g.n + rank[t - n];
      g.deps.targets.push_back(t);
    }
    auto row_begin = g.deps.targets.begin() + static_cast<std::ptrdiff_t>(row_start);
    sort_run(row_begin, g.deps.targets.end(), std::less<>());
    g.deps.targets.erase(std::unique(row_begin, g.deps.targets.end()), g.deps.targets.end());
    g.deps.ends.push_back(static_cast<std::uint32_t>(g.deps.targets.size()));
    prev = end;
  }
  g.deps.ends.resize(node_count + 1, static_cast<std::uint32_t>(g.deps.targets.size()));
  g.dependents = reverse_csr(g.deps, g.size);

  g.flags.assign(g.size, flag::live);
  g.attached.reset(g.size);
  g.live_count = g.size;
  for (NodeId i = 0; i < g.size; ++i) {
    if (i < g.n && (is_task[i] & 1u)) g.set(i, flag::task);
    if (g.dependents.row_size(i) == 0) {
      g.set(i, flag::leaf);
      ++g.num_leaves;
    }
    if (g.deps.row_size(i) == 0) {
      g.set(i, flag::root);
      ++g.num_roots;
    }
  }
  return g;
}

void prepare_graph(Graph& g) {
  const std::uint32_t N = g.size;
  // Only pieces of data and aliases are ever taken out.
  bool any_data = false;
  for (NodeId i = 0; i < N && !any_data; ++i) any_data = !g.has(i, flag::task);
  if (!any_data) return;
  g.priority.resize(N);
  // Live dependents and not-removed dependencies per node, kept current so
  // that no sweep has to rescan a row.
  std::vector<std::uint32_t> live_dependents(N);
  std::vector<std::uint32_t> kept_deps(N);
  for (NodeId i = 0; i < N; ++i) {
    live_dependents[i] = g.dependents.row_size(i);
    kept_deps[i] = g.deps.row_size(i);
  }

  // A node a sweep skips stays skipped in later passes (its reasons only
  // grow stronger), so each pass looks at the nodes that newly became leaves
  // or roots in the previous one, in ascending id as a full rescan would.
  std::vector<NodeId> leaf_candidates, root_candidates, next_leaves, next_roots;
  for (NodeId i = 0; i < N; ++i) {
    if (g.has(i, flag::leaf)) leaf_candidates.push_back(i);
    if (g.has(i, flag::root)) root_candidates.push_back(i);
  }
  std::vector<NodeId> alias_order;  // alias leaves in removal order

  bool removed_alias = true;
  while (removed_alias) {
    removed_alias = false;
    next_leaves.clear();
    for (NodeId v : leaf_candidates) {
      if (g.has(v, flag::root) || g.has(v, flag::task) || kept_deps[v] < 2) continue;
      --g.live_count;
      g.priority[v] = std::int64_t{g.live_count} - std::int64_t{g.alias_removed};
      g.set(v, flag::numbered);
      g.clear(v, flag::leaf | flag::live);
      ++g.numbered_count;
      ++g.alias_removed;
      --g.num_leaves;
      alias_order.push_back(v);
      for (NodeId d : g.deps.row(v)) {
        if (g.has(d, flag::removed_root)) continue;
        if (--live_dependents[d] == 0 && !g.has(d, flag::leaf)) {
          g.set(d, flag::leaf);
          ++g.num_leaves;
          next_leaves.push_back(d);
        }
      }
      removed_alias = true;
    }

    next_roots.clear();
    for (NodeId r : root_candidates) {
      if (g.has(r, flag::leaf) || g.has(r, flag::task) || live_dependents[r] < 2) continue;
      g.clear(r, flag::live | flag::root);
      g.set(r, flag::removed_root);
      --g.num_roots;
      --g.live_count;
      for (NodeId e : g.dependents.row(r)) {
        if (!g.has(e, flag::live)) continue;
        g.attached.push(e, r);
        if (--kept_deps[e] == 0 && !g.has(e, flag::root)) {
          g.set(e, flag::root);
          ++g.num_roots;
          next_roots.push_back(e);
        }
      }
    }

    std::sort(next_leaves.begin(), next_leaves.end());
    std::sort(next_roots.begin(), next_roots.end());
    leaf_candidates.swap(next_leaves);
    root_candidates.swap(next_roots);
  }

  if (g.live_count == N) return;

  // A data root is numbered by the walk right before the first node that
  // needs it, found through the attached lists of live nodes. One needed only
  // by alias leaves (directly or through other such data roots) would never
  // come up there; it takes the value of the lowest of those alias leaves.
  std::vector<std::uint8_t> needed(N, 0);
  std::vector<NodeId> stack;
  for (NodeId v = 0; v < N; ++v) {
    if (!g.has(v, flag::live)) continue;
    g.attached.for_each(v, [&](NodeId r) { stack.push_back(r); });
    while (!stack.empty()) {
      const NodeId r = stack.back();
      stack.pop_back();
      if (needed[r]) continue;
      needed[r] = 1;
      g.attached.for_each(r, [&](NodeId s) { stack.push_back(s); });
    }
  }
  // Alias leaves got strictly decreasing values, so reverse removal order
  // visits them lowest value first.
  for (auto it = alias_order.rbegin(); it != alias_order.rend(); ++it) {
    const std::int64_t value = g.priority[*it];
    g.attached.for_each(*it, [&](NodeId r) { stack.push_back(r); });
    while (!stack.empty()) {
      const NodeId r = stack.back();
      stack.pop_back();
      if (needed[r] || g.has(r, flag::numbered)) continue;
      g.priority[r] = value;
      g.set(r, flag::numbered);
      ++g.numbered_count;
      g.attached.for_each(r, [&](NodeId s) { stack.push_back(s); });
    }
  }

  Csr kept;
  kept.ends.reserve(std::size_t{N} + 1);
  kept.targets.reserve(g.deps.targets.size());
  for (NodeId v = 0; v < N; ++v) {
    if (g.has(v, flag::live)) {
      for (NodeId d : g.deps.row(v)) {
        if (!g.has(d, flag::removed_root)) kept.targets.push_back(d);
      }
    }
    kept.ends.push_back(static_cast<std::uint32_t>(kept.targets.size()));
  }
  g.deps = std::move(kept);
  g.dependents = reverse_csr(g.deps, N);
}

bool order_live_nodes(Graph& g) {
  if (const auto by_paths = order_live_paths(g)) return *by_paths;
  const std::uint32_t N = g.size;
  // Per node, in one word: the dependencies not yet counted (low half) and
  // the only dependent when there is just one (high half). Following a chain
  // then fetches one place per node rather than a row end, a row and a
  // count, one after the other: the difference that tells when ids lie
  // scattered. The totals' storage holds these words until the totals come.
  auto& left = g.total;
  left.resize(N);
  for (NodeId i = 0; i < N; ++i) {
    const auto dependents = g.dependents.row(i);
    const NodeId only = dependents.size() == 1 ? dependents[0] : kNoNode;
    left[i] = std::uint64_t{g.deps.row_size(i)} | (std::uint64_t{only} << 32);
  }
  auto missing = [&](NodeId v) { return static_cast<std::uint32_t>(left[v]); };
  // A count comes down only while above zero, so the high half stays.
  auto count_down = [&](NodeId c) {
    --left[c];
    if (missing(c) == 0) g.order.push_back(c);
  };
  // The order doubles as the queue of nodes whose dependencies are all
  // counted: taking them first come, first served keeps graphs numbered
  // level by level (as generated graphs usually are) moving through memory
  // in id order.
  auto& order = g.order;
  order.clear();
  order.reserve(g.live_count);
  for (NodeId i = 0; i < N; ++i) {
    if (g.has(i, flag::live) && missing(i) == 0) order.push_back(i);
  }
  for (std::size_t next = 0; next < order.size(); ++next) {
    const NodeId e = order[next];
    if (const auto only = static_cast<NodeId>(left[e] >> 32); only != kNoNode) {
      count_down(only);
    } else {
      for (NodeId c : g.dependents.row(e)) count_down(c);
    }
  }
  return order.size() == g.live_count;
}

void count_totals(Graph& g) {
  const std::uint32_t N = g.size;
  // A pass of its own rather than part of the countdown: no step here waits
  // on the one before, so scattered nodes are fetched side by side.
  g.total.assign(N, 0);
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  for (NodeId e : g.order) {
    std::uint64_t sum = 1;
    for (NodeId d : g.deps.row(e)) {
      const std::uint64_t t = g.total[d];
      sum = (t > kMax - sum) ? kMax : sum + t;
    }
    g.total[e] = sum;
  }
  g.missing.resize(N);
  for (NodeId i = 0; i < N; ++i) g.missing[i] = g.deps.row_size(i);
}

bool count_dependencies(Graph& g) {
  const bool complete = order_live_nodes(g);
  count_totals(g);
  return complete;
}

std::vector<std::string> find_cycle(const Csr& deps, std::span<const std::uint8_t> flags,
                                    std::span<const std::uint64_t> totals, const KeyTexts& keys) {
  const std::uint32_t N = deps.node_count();
  auto unfinished = [&](NodeId v) { return (flags[v] & flag::live) && totals[v] == 0; };
  NodeId start = kNoNode;
  for (NodeId v = 0; v < N; ++v) {
    if (unfinished(v)) {
      start = v;
      break;
    }
  }
  if (start == kNoNode) return {"<unknown>"};

  std::vector<NodeId> path{start};
  std::vector<std::uint32_t> position(N, kNoNode);
  position[start] = 0;
  auto texts = [&](std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) out.emplace_back(keys(path[i]));
    return out;
  };
  while (true) {
    NodeId next = kNoNode;
    for (NodeId d : deps.row(path.back())) {
      if (unfinished(d)) {
        next = d;
        break;
      }
    }
    if (next == kNoNode) return texts(0, path.size());
    if (position[next] != kNoNode) {
      auto out = texts(position[next], path.size());
      out.emplace_back(keys(next));
      return out;
    }
    position[next] = static_cast<std::uint32_t>(path.size());
    path.push_back(next);
  }
}

}  // namespace zelkor::core::order
