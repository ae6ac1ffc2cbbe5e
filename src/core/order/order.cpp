/*
 * Turns indexed dependency rows into one priority per task. Validation errors and cycles leave
 * early as an OrderError, and an empty graph as an empty result; otherwise the live nodes are
 * ordered, perhaps renumbered, measured by Metrics and walked, all over one shared Graph.
 */
#include "core/order/order.hpp"

#include "core/order/graph.hpp"
#include "core/order/metrics.hpp"
#include "core/order/renumber.hpp"
#include "core/order/walk.hpp"

namespace zelkor::core::order {

std::expected<std::vector<std::int64_t>, OrderError> order_indexed(
    std::span<const std::string_view> keys, std::span<const std::uint32_t> dep_ends,
    std::span<const std::uint32_t> dep_targets, std::span<const std::uint8_t> is_task,
    std::span<const std::string_view> external_keys) {
  auto built = build_graph(keys, dep_ends, dep_targets, is_task, external_keys);
  if (!built) return std::unexpected(std::move(built.error()));
  Graph& g = *built;
  if (g.n == 0) return std::vector<std::int64_t>{};

  prepare_graph(g);
  if (!order_live_nodes(g)) {
    count_totals(g);
    return std::unexpected(OrderError::cycle(find_cycle(g.deps, g.flags, g.total, g.keys)));
  }
  if (worth_renumbering(g)) {
    renumber(g);
  } else {
    // renumber counts the totals itself, over the new ids, so only this branch has to.
    count_totals(g);
  }
  {
    Metrics m(g);
    std::vector<NodeId>().swap(g.order);  // only the metrics follow it
    run_walk(g, m);
  }
  return task_priorities(g);
}

}  // namespace zelkor::core::order
