#include "core/order/renumber.hpp"

#include <cassert>
#include <utility>

namespace zelkor::core::order {

namespace {

// The same rows over new ids, row by row in the new order; each row keeps
// the order of its targets. Targets are mapped in place first, in one pass
// whose fetches do not wait on each other, so that moving a row costs only
// finding it.
Csr renumbered_rows(Csr rows, std::span<const NodeId> old_of, std::span<const NodeId> new_of) {
  const std::size_t m = rows.targets.size();
  const std::size_t n = old_of.size();
  const std::size_t ahead = n >= kFetchAheadFrom ? 16 : 0;
  for (std::size_t k = 0; k < m; ++k) {
    if (ahead != 0 && k + ahead < m) __builtin_prefetch(&new_of[rows.targets[k + ahead]]);
    rows.targets[k] = new_of[rows.targets[k]];
  }
  Csr out;
  out.ends.resize(n + 1);
  out.targets.resize(m);
  NodeId* to = out.targets.data();
  for (std::size_t v = 0; v < n; ++v) {
    // A row's end fetched ahead, then its targets once the end has come.
    if (ahead != 0 && v + 2 * ahead < n) {
      __builtin_prefetch(&rows.ends[old_of[v + 2 * ahead]]);
      __builtin_prefetch(&rows.targets[rows.ends[old_of[v + ahead]]]);
    }
    // By hand: rows are mostly a target or two, too short for a copy call.
    for (NodeId t : rows.row(old_of[v])) *to++ = t;
    out.ends[v + 1] = static_cast<std::uint32_t>(to - out.targets.data());
  }
  return out;
}

}  // namespace

bool worth_renumbering(const Graph& g) {
  if (g.live_count != g.size || g.order.size() != g.size) return false;
  // Far: more than a page of 4-byte entries apart.
  constexpr std::uint32_t kFar = 1024;
  auto far = [](NodeId a, NodeId b) { return (a > b ? a - b : b - a) > kFar; };
  const std::size_t quarter = g.size / 4;
  // An order that already runs through memory (level by level, as generated
  // graphs come) would store the nodes much as they are.
  std::size_t far_steps = 0;
  for (std::size_t i = 1; i < g.order.size(); ++i) far_steps += far(g.order[i - 1], g.order[i]);
  if (far_steps == 0 || far_steps < quarter) return false;
  // Passes wait on memory where they follow a node to its only dependent (a
  // step nothing else can overlap); elsewhere fetches of many nodes overlap
  // and the copy would not pay.
  std::size_t far_links = 0;
  for (NodeId v = 0; v < g.size; ++v) {
    const auto dependents = g.dependents.row(v);
    if (dependents.size() == 1) far_links += far(v, dependents[0]);
  }
  return far_links > 0 && far_links >= quarter;
}

void renumber(Graph& g) {
  assert(g.live_count == g.size && g.order.size() == g.size && g.keys.input_ids.empty());
  const std::uint32_t N = g.size;
  std::vector<NodeId> old_of = std::move(g.order);
  std::vector<NodeId> new_of(N);
  for (NodeId v = 0; v < N; ++v) new_of[old_of[v]] = v;

  g.deps = renumbered_rows(std::move(g.deps), old_of, new_of);
  g.dependents = renumbered_rows(std::move(g.dependents), old_of, new_of);
  std::vector<std::uint8_t> flags(N);
  for (NodeId v = 0; v < N; ++v) flags[v] = g.flags[old_of[v]];
  g.flags = std::move(flags);

  g.keys.input_ids = std::move(old_of);
  g.nodes_by_input = std::move(new_of);
  g.order.resize(N);
  for (NodeId v = 0; v < N; ++v) g.order[v] = v;
  count_totals(g);
}

std::vector<std::int64_t> task_priorities(Graph& g) {
  if (g.keys.input_ids.empty()) {
    g.priority.resize(g.n);
    return std::move(g.priority);
  }
  std::vector<std::int64_t> out(g.n);
  for (NodeId i = 0; i < g.n; ++i) out[i] = g.priority[g.nodes_by_input[i]];
  return out;
}

}  // namespace zelkor::core::order
