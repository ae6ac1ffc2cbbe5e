#pragma once
// Per-node metrics that steer the ordering walk, computed once per call over
// the prepared graph: the roots each node depends on and the leaves that
// depend on it (as shared, interned sets), the fan-out weight, the sort key,
// key-sorted copies of both row sets, the leaf degrees with their buckets, the
// traversal strategy and the list of target leaves.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/order/csr.hpp"
#include "core/order/graph.hpp"
#include "core/order/leaf_buckets.hpp"

namespace zelkor::core::order {

using SetId = std::uint32_t;
inline constexpr SetId kEmptySet = 0;

// A run of consecutive node ids, lo included, hi not.
struct IdRun {
  NodeId lo;
  NodeId hi;
  friend bool operator==(const IdRun&, const IdRun&) = default;
};

// Sets of node ids as ascending runs of consecutive ids (never touching, so
// equal sets have equal runs), kept in chunks that never move. Graphs number
// related nodes close together, so a union of many ids is often one run.
// Sets are immutable once added; nodes share them by id, and within one pool
// equal contents have one id.
class SetPool {
 public:
  SetPool() : sets_{Entry{nullptr, 0, 0}} {}  // set 0 is the empty set
  std::span<const IdRun> runs(SetId s) const noexcept { return {sets_[s].data, sets_[s].runs}; }
  std::size_t set_size(SetId s) const noexcept { return sets_[s].size; }  // ids, not runs
  std::uint32_t count() const noexcept { return static_cast<std::uint32_t>(sets_.size()); }

  template <class F>
  void for_each(SetId s, F&& f) const {
    for (const IdRun& r : runs(s)) {
      for (NodeId v = r.lo; v < r.hi; ++v) f(v);
    }
  }
  std::vector<NodeId> ids(SetId s) const;

  // Room for up to `n` runs after the last set; what is written there
  // becomes a set only through commit(), so a candidate can be built in
  // place and dropped.
  IdRun* room(std::size_t n);
  SetId commit(std::size_t n);
  SetId add_single(NodeId v);

 private:
  struct Entry {
    const IdRun* data;
    std::uint32_t runs;
    std::uint32_t size;  // at most the node count
  };
  std::vector<std::unique_ptr<IdRun[]>> chunks_;
  IdRun* tail_ = nullptr;
  std::size_t room_ = 0;
  std::vector<Entry> sets_;
};

struct NodeSets {
  SetPool pool;
  std::vector<SetId> of;              // per node
  std::vector<std::uint32_t> weight;  // per node
  std::vector<NodeId> ids(NodeId v) const { return pool.ids(of[v]); }
};

// For every node, the set of sources (live nodes with an empty forward row)
// it reaches through the forward rows, and the largest backward-row length
// among those sources as seen through the first child of each distinct set.
// Sources themselves end with the empty set.
NodeSets connecting_to_roots(const Csr& forward, const Csr& backward,
                             std::span<const std::uint8_t> flags);

// Ranks candidates: dependency total, dependency count and root count
// ascending, fan-out weight descending, then key text. Keeps the sizes and
// weights of the root sets; their contents are not needed afterwards.
class SortKey {
 public:
  SortKey(const Graph& g, NodeSets roots);
  int compare(NodeId a, NodeId b) const noexcept;
  bool less(NodeId a, NodeId b) const noexcept { return compare(a, b) < 0; }
  std::uint32_t root_count(NodeId v) const noexcept { return root_count_[v]; }
  std::uint32_t weight(NodeId v) const noexcept { return weight_[v]; }

 private:
  const std::uint64_t* total_;
  const KeyTexts* keys_;
  std::vector<std::uint32_t> weight_;
  std::vector<std::uint32_t> dep_count_;
  std::vector<std::uint32_t> root_count_;
};

// Everything the walk reads, computed in the constructor. The walk updates
// the degrees, buckets and the minimum and maximum degree; the rest is fixed.
// Not copyable: built once per call and updated in place.
struct Metrics {
  SortKey key;      // with the root set sizes and fan-out weights
  NodeSets leaves;  // leaf sets (their weights are not used)
  Csr sorted_deps;        // each row ascending by sort key
  Csr sorted_dependents;  // each row ascending by sort key
  std::vector<NodeId> non_root_leaves;
  std::vector<std::uint64_t> degree;
  std::vector<std::uint32_t> leaf_rank;  // place of each leaf in sort-key order
  // Per degree up to the highest initial leaf degree (none is higher later).
  LeafBuckets buckets;
  std::vector<std::uint64_t> bucket_count;  // current entries
  std::uint64_t min_degree = 0;
  std::uint64_t max_degree = 0;
  std::optional<SetId> full_leaf_set;
  bool longest_path = true;
  std::vector<NodeId> targets;

  explicit Metrics(const Graph& g);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  std::uint64_t count_at(std::uint64_t d) const noexcept {
    return d < bucket_count.size() ? bucket_count[d] : 0;
  }
};

}  // namespace zelkor::core::order
