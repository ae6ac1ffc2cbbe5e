#pragma once
// The graph an ordering call works on: validated input turned into
// dependency and dependent rows over node ids, the per-node flags and
// counters, and the preparation that takes alias leaves and data roots out
// before the walk. Everything lives for one call and is owned by the caller's
// thread.
//
// Node ids: 0..n-1 are the tasks in input order; n..N-1 the external keys,
// renumbered by ascending key text. A large graph whose nodes lie scattered
// may then be renumbered once more, for storage in walking order; ties are
// still broken by the ids above (input ids), reached through input_id.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/order/csr.hpp"
#include "core/order/order_error.hpp"

namespace zelkor::core::order {

inline constexpr std::uint32_t kNoNode = 0xFFFF'FFFFu;

// One byte of flags per node.
namespace flag {
inline constexpr std::uint8_t leaf = 1u << 0;          // no dependents
inline constexpr std::uint8_t root = 1u << 1;          // no dependencies
inline constexpr std::uint8_t live = 1u << 2;          // still part of the graph
inline constexpr std::uint8_t removed_root = 1u << 3;  // taken out as a data root
inline constexpr std::uint8_t numbered = 1u << 4;      // final priority assigned
inline constexpr std::uint8_t task = 1u << 5;
inline constexpr std::uint8_t runnable = 1u << 6;   // on a runnable path being explored
inline constexpr std::uint8_t reachable = 1u << 7;  // unnumbered, some dependency numbered
}  // namespace flag

// Key text of any node id.
struct KeyTexts {
  std::span<const std::string_view> tasks;
  std::span<const std::string_view> external;
  std::vector<std::uint32_t> external_order;  // rank by text -> index in `external`
  std::vector<NodeId> input_ids;  // node -> input id once renumbered, else empty

  NodeId input_id(NodeId v) const noexcept { return input_ids.empty() ? v : input_ids[v]; }
  std::string_view operator()(NodeId v) const noexcept {
    const NodeId id = input_id(v);
    return id < tasks.size() ? tasks[id] : external[external_order[id - tasks.size()]];
  }
};

// Per-node stacks of node ids in one pool: the data roots each node needs
// numbered right before itself. The most recently attached entry comes off
// first. The per-node heads exist only once something is attached: most
// graphs have no data roots.
class AttachedLists {
 public:
  void reset(std::uint32_t node_count) {
    node_count_ = node_count;
    head_.clear();
  }
  void push(NodeId owner, NodeId value) {
    if (head_.empty()) head_.assign(node_count_, kNoNode);
    values_.push_back(value);
    next_.push_back(head_[owner]);
    head_[owner] = static_cast<std::uint32_t>(values_.size() - 1);
  }
  bool empty(NodeId owner) const noexcept { return head_.empty() || head_[owner] == kNoNode; }
  NodeId pop(NodeId owner) noexcept {
    const std::uint32_t slot = head_[owner];
    head_[owner] = next_[slot];
    return values_[slot];
  }
  // Visits the entries without removing them, most recent first.
  template <class F>
  void for_each(NodeId owner, F&& f) const {
    if (head_.empty()) return;
    for (std::uint32_t s = head_[owner]; s != kNoNode; s = next_[s]) f(values_[s]);
  }

 private:
  std::uint32_t node_count_ = 0;
  std::vector<std::uint32_t> head_;
  std::vector<NodeId> values_;
  std::vector<std::uint32_t> next_;
};

struct Graph {
  std::uint32_t n = 0;     // tasks
  std::uint32_t size = 0;  // tasks and external keys (N)
  KeyTexts keys;
  Csr deps;        // ascending ids, no repeats
  Csr dependents;  // ascending ids
  std::vector<std::uint8_t> flags;
  std::vector<std::int64_t> priority;  // sized by the preparation or the walk
  AttachedLists attached;
  std::vector<std::uint64_t> total;    // paths to roots, counted with repeats; saturating
  std::vector<std::uint32_t> missing;  // dependencies not yet numbered
  std::vector<NodeId> order;           // live nodes, each after its dependencies
  std::vector<NodeId> nodes_by_input;  // input id -> node once renumbered, else empty
  std::uint32_t live_count = 0;
  std::uint32_t alias_removed = 0;
  std::uint32_t numbered_count = 0;
  std::uint32_t num_leaves = 0;
  std::uint32_t num_roots = 0;

  NodeId input_id(NodeId v) const noexcept { return keys.input_id(v); }
  // The node of input id i: loops that break ties by id go through this.
  NodeId node_of_input(NodeId i) const noexcept {
    return nodes_by_input.empty() ? i : nodes_by_input[i];
  }
  bool external(NodeId v) const noexcept { return input_id(v) >= n; }
  bool has(NodeId i, std::uint8_t f) const noexcept { return (flags[i] & f) != 0; }
  void set(NodeId i, std::uint8_t f) noexcept { flags[i] |= f; }
  void clear(NodeId i, std::uint8_t f) noexcept { flags[i] &= static_cast<std::uint8_t>(~f); }
};

// Validates the input and builds rows and flags. With no tasks the graph is
// empty (n == 0) and nothing but the lengths has been looked at.
std::expected<Graph, OrderError> build_graph(std::span<const std::string_view> keys,
                                             std::span<const std::uint32_t> dep_ends,
                                             std::span<const std::uint32_t> dep_targets,
                                             std::span<const std::uint8_t> is_task,
                                             std::span<const std::string_view> external_keys);

// Removes alias leaves (numbered at once, from the top) and data roots
// (attached to their dependents, numbered by the walk), then rebuilds the rows
// without them. A data root whose every dependent was later removed as an
// alias leaf is numbered here, tied with the lowest of those alias leaves.
void prepare_graph(Graph& g);

// Sets the order of the live nodes, each after its dependencies, roots
// first in ascending id; false when some live node lies on or behind a cycle
// and so stays out of it.
bool order_live_nodes(Graph& g);

// Sets missing counts and the dependency totals of the nodes in the order.
void count_totals(Graph& g);

// Both of the above; false on a cycle.
bool count_dependencies(Graph& g);

// Key texts of one cycle among the live nodes whose total is still 0, the
// first key repeated at the end; "<unknown>" alone when there is none.
std::vector<std::string> find_cycle(const Csr& deps, std::span<const std::uint8_t> flags,
                                    std::span<const std::uint64_t> totals, const KeyTexts& keys);

}  // namespace zelkor::core::order
