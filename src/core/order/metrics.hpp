#pragma once
// Per-node metrics that steer the ordering walk, computed once per call over
// the prepared graph: the roots each node depends on and the leaves that
// depend on it (sets shared where a node inherits one unchanged), the fan-out
// weight, the sort key, both row sets in key order, the leaf degrees with
// their buckets, the traversal strategy and the list of target leaves.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/order/csr.hpp"
#include "core/order/graph.hpp"
#include "core/order/leaf_buckets.hpp"
#include "core/order/set_pool.hpp"
#include "core/order/zero_array.hpp"

namespace zelkor::core::order {

struct NodeSets {
  SetPool pool;
  std::vector<SetId> of;              // per node
  std::vector<std::uint32_t> weight;  // per node, root sets only
  std::vector<NodeId> ids(NodeId v) const { return pool.ids(of[v]); }
};

// Which sets a pass keeps to the end: every node's, only those of the nodes
// at the far end of the pass (roots for the leaf sets), or none. Sets not
// kept are let go of once the pass holds many of them.
enum class KeepSets { every, ends, none };
// Pool size, in bytes, below which a pass lets go of nothing.
inline constexpr std::size_t kCompactFrom = std::size_t{64} << 20;
// The same for a graph of this many nodes: 64 bytes a node, so that the
// passes over a smaller graph hold memory in proportion to it, though not
// below 8 MB, where letting go would cost about what it gives back.
inline std::size_t compact_from_for(std::size_t nodes) noexcept {
  return std::clamp(nodes * 64, std::size_t{8} << 20, kCompactFrom);
}

// For every node of a graph whose order is set, the roots it depends on,
// directly or not, and its weight: the largest dependent count among those
// roots. Roots themselves have the empty set. With `sizes`, each node's
// root count, kept or not.
NodeSets root_sets(const Graph& g, KeepSets keep = KeepSets::every,
                   std::vector<std::uint32_t>* sizes = nullptr, std::size_t compact_from = kCompactFrom);
// For every node, the leaves that depend on it, directly or not. Leaves
// themselves have the empty set.
NodeSets leaf_sets(const Graph& g, KeepSets keep = KeepSets::every,
                   std::size_t compact_from = kCompactFrom);

// Per node: how many roots it depends on, and its fan-out weight.
struct RootCounts {
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> weight;
};
RootCounts root_counts(const Graph& g);

// Ranks candidates: dependency total, dependency count and root count
// ascending, fan-out weight descending, then key text.
class SortKey {
 public:
  SortKey(const Graph& g, RootCounts roots);
  int compare(NodeId a, NodeId b) const noexcept;
  bool less(NodeId a, NodeId b) const noexcept { return compare(a, b) < 0; }
  std::uint32_t root_count(NodeId v) const noexcept { return root_count_[v]; }
  std::uint32_t weight(NodeId v) const noexcept { return weight_[v]; }

 private:
  std::uint32_t dep_count(NodeId v) const noexcept { return dep_ends_[v + 1] - dep_ends_[v]; }

  const std::uint64_t* total_;
  const std::uint32_t* dep_ends_;
  const KeyTexts* keys_;
  std::vector<std::uint32_t> weight_;
  std::vector<std::uint32_t> root_count_;
};

// Everything the walk reads, computed in the constructor. The walk updates
// the degrees, buckets and the minimum and maximum degree; the rest is fixed.
// Not copyable: built once per call and updated in place.
struct Metrics {
  SortKey key;      // with the root set sizes and fan-out weights
  NodeSets leaves;  // leaf sets of the roots, without weights
  ReorderedRows sorted_deps;        // each row ascending by sort key
  ReorderedRows sorted_dependents;  // each row ascending by sort key
  std::vector<NodeId> non_root_leaves;
  ZeroArray<std::uint32_t> degree;     // per leaf
  ZeroArray<std::uint32_t> leaf_rank;  // place of each leaf in sort-key order
  // Per degree up to the highest initial leaf degree (none is higher later).
  LeafBuckets buckets;
  ZeroArray<std::uint64_t> bucket_count;  // current entries
  std::uint64_t min_degree = 0;
  std::uint64_t max_degree = 0;
  bool longest_path = true;
  std::vector<NodeId> targets;

  explicit Metrics(const Graph& g);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Whether a leaf set holds every non-root leaf. Leaf sets hold nothing
  // else, so the size tells.
  bool full_leaf_set(SetId s) const noexcept {
    return !non_root_leaves.empty() && leaves.pool.set_size(s) == non_root_leaves.size();
  }
  std::uint64_t count_at(std::uint64_t d) const noexcept {
    return d < bucket_count.size() ? bucket_count[d] : 0;
  }
};

}  // namespace zelkor::core::order
