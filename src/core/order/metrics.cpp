#include "core/order/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/order/sorting.hpp"

namespace zelkor::core::order {

namespace {

// The distinct set ids among one node's children, in the order they come.
// A handful is compared directly; past that, a table keeps a node with many
// children linear.
class DistinctIds {
 public:
  std::span<const SetId> ids() const noexcept { return list_; }
  void clear() {
    list_.clear();
    // A fresh table: clearing costs its capacity, which one wide node may
    // have made large for every later one.
    if (!table_.empty()) table_ = {};
  }
  void add(SetId s) {
    if (list_.size() < kDirect) {
      if (std::find(list_.begin(), list_.end(), s) != list_.end()) return;
      list_.push_back(s);
      if (list_.size() == kDirect) table_.insert(list_.begin(), list_.end());
    } else if (table_.insert(s).second) {
      list_.push_back(s);
    }
  }

 private:
  static constexpr std::size_t kDirect = 16;
  std::vector<SetId> list_;
  boost::unordered_flat_set<SetId> table_;
};

// The sets of sources each node reaches through the forward rows; `order`
// lists the live nodes, each after every node of its forward row when read
// from the front, or from the back with `from_back`. With `keep` other than
// every, the sets no longer needed are let go of once they take much memory:
// the set of a node whose every reader has been visited and that is not to
// be kept (one of the far ends, with no backward row) reads as empty.
NodeSets connecting_sets(const Graph& g, const Csr& forward, const Csr& backward, bool from_back,
                         bool weigh, KeepSets keep, std::vector<std::uint32_t>* sizes,
                         std::size_t compact_from) {
  const std::span<const NodeId> order = g.order;
  const std::uint32_t N = forward.node_count();
  NodeSets out;
  out.of.assign(N, kEmptySet);
  if (weigh) out.weight.assign(N, 0);
  // One set per source and at most one per node with several children.
  std::size_t most = 1;
  for (NodeId k : order) most += forward.row_size(k) != 1 ? 1 : 0;
  out.pool.reserve(most);

  // Each source's rank among the sources by id, kept in its set slot until
  // the source is visited.
  constexpr SetId kSource = 1;
  for (NodeId k : order) {
    if (forward.row_size(k) == 0) out.of[k] = kSource;
  }
  std::vector<NodeId> members;
  // By input id, which lies scattered over nodes stored in walking order:
  // the slots are fetched a stretch ahead once they outgrow the caches.
  const NodeId ahead = N >= kFetchAheadFrom ? 16 : 0;
  for (NodeId id = 0; id < N; ++id) {
    if (ahead != 0 && id + ahead < N) __builtin_prefetch(&out.of[g.node_of_input(id + ahead)]);
    const NodeId v = g.node_of_input(id);
    if (out.of[v] != kSource) continue;
    out.of[v] = static_cast<SetId>(members.size());
    members.push_back(v);
  }
  out.pool.set_members(std::move(members));

  DistinctIds distinct;
  auto visit = [&](NodeId k) {
    const auto children = forward.row(k);
    if (children.empty()) {
      out.of[k] = out.pool.add_single(out.of[k]);
      if (weigh) out.weight[k] = backward.row_size(k);
      return;
    }
    if (weigh) {
      std::uint32_t w = 0;
      for (NodeId child : children) w = std::max(w, out.weight[child]);
      out.weight[k] = w;
    }
    distinct.clear();
    for (NodeId child : children) distinct.add(out.of[child]);
    const auto collected = distinct.ids();
    if (collected.size() == 1) {
      out.of[k] = collected[0];
      return;
    }
    const bool within_first = std::all_of(collected.begin() + 1, collected.end(),
                                          [&](SetId s) { return out.pool.within(collected[0], s); });
    if (within_first) {
      out.of[k] = collected[0];
      return;
    }
    out.of[k] = out.pool.add_union(collected);
  };
  // The nodes visited so far, in visiting order or its reverse.
  std::size_t done = 0;
  auto visited = [&]() -> std::span<const NodeId> {
    return from_back ? order.subspan(order.size() - done) : order.first(done);
  };
  // Readers not yet visited, per node; counted from the first compaction on,
  // so that a pass that never compacts needs no room for them.
  std::vector<std::uint32_t> unread;
  auto needed = [&](NodeId k) {
    return unread[k] != 0 || (keep == KeepSets::ends && backward.row_size(k) == 0);
  };
  std::size_t compact_at = compact_from;
  std::vector<SetId> live;
  std::vector<NodeId> holders;
  // Sets of the visited nodes still needed move to fresh storage; the rest
  // read as empty.
  auto compact = [&] {
    if (unread.empty()) {
      unread.resize(N);
      for (NodeId k : order) unread[k] = backward.row_size(k);
      for (NodeId k : visited()) {
        for (NodeId child : forward.row(k)) --unread[child];
      }
    }
    live.clear();
    holders.clear();
    for (NodeId k : visited()) {
      if (needed(k)) {
        holders.push_back(k);
        live.push_back(out.of[k]);
      } else {
        out.of[k] = kEmptySet;
      }
    }
    out.pool.keep_only(live);
    for (std::size_t i = 0; i < holders.size(); ++i) out.of[holders[i]] = live[i];
    compact_at = std::max(compact_from, 2 * out.pool.bytes());
  };
  auto step = [&](NodeId k) {
    visit(k);
    if (sizes) (*sizes)[k] = forward.row_size(k) == 0 ? 0 : static_cast<std::uint32_t>(out.pool.set_size(out.of[k]));
    if (keep == KeepSets::every) return;
    ++done;
    if (!unread.empty()) {
      for (NodeId child : forward.row(k)) --unread[child];
    }
    if (out.pool.bytes() >= compact_at) compact();
  };
  if (sizes) sizes->assign(N, 0);
  if (from_back) {
    for (auto it = order.rbegin(); it != order.rend(); ++it) step(*it);
  } else {
    for (NodeId k : order) step(k);
  }
  for (NodeId k : order) {
    if (forward.row_size(k) == 0) out.of[k] = kEmptySet;
  }
  // What the walk keeps need not hold the pass's leftovers. Copying out a
  // pool near the threshold costs about the memory it gives back, and a
  // pool of 16 MB is worth it whatever the threshold.
  if (keep == KeepSets::ends && out.pool.bytes() >= std::min(compact_from / 2, kCompactFrom / 4)) compact();
  return out;
}

}  // namespace

NodeSets root_sets(const Graph& g, KeepSets keep, std::vector<std::uint32_t>* sizes,
                   std::size_t compact_from) {
  return connecting_sets(g, g.deps, g.dependents, false, true, keep, sizes, compact_from);
}

NodeSets leaf_sets(const Graph& g, KeepSets keep, std::size_t compact_from) {
  return connecting_sets(g, g.dependents, g.deps, true, false, keep, nullptr, compact_from);
}

RootCounts root_counts(const Graph& g) {
  RootCounts out;
  out.weight = root_sets(g, KeepSets::none, &out.count, compact_from_for(g.size)).weight;
  return out;
}

SortKey::SortKey(const Graph& g, RootCounts roots)
    : total_(g.total.data()),
      dep_ends_(g.deps.ends.data()),
      keys_(&g.keys),
      weight_(std::move(roots.weight)),
      root_count_(std::move(roots.count)) {}

int SortKey::compare(NodeId a, NodeId b) const noexcept {
  if (total_[a] != total_[b]) return total_[a] < total_[b] ? -1 : 1;
  const std::uint32_t da = dep_count(a), db = dep_count(b);
  if (da != db) return da < db ? -1 : 1;
  if (root_count_[a] != root_count_[b]) return root_count_[a] < root_count_[b] ? -1 : 1;
  if (weight_[a] != weight_[b]) return weight_[a] > weight_[b] ? -1 : 1;
  const int c = (*keys_)(a).compare((*keys_)(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

// Rows already in key order (all of them in chains and many trees) are
// shared with the original rather than copied.
ReorderedRows sorted_rows(const Csr& rows, const SortKey& key) {
  ReorderedRows out(rows);
  auto less = [&](NodeId a, NodeId b) { return key.less(a, b); };
  for (NodeId v = 0; v < rows.node_count(); ++v) {
    const auto row = out.row(v);
    if (std::is_sorted(row.begin(), row.end(), less)) continue;
    const auto mine = out.reorder(v);
    stable_sort_run(mine.begin(), mine.end(), less);
  }
  return out;
}

}  // namespace

Metrics::Metrics(const Graph& g)
    : key(g, root_counts(g)),
      leaves(leaf_sets(g, KeepSets::ends, compact_from_for(g.size))),
      sorted_deps(sorted_rows(g.deps, key)),
      sorted_dependents(sorted_rows(g.dependents, key)),
      buckets(non_root_leaves, leaf_rank, degree, g.flags) {
  const std::uint32_t N = g.size;
  // Every leaf is a target; their sorted order also ranks the leaves for the
  // degree buckets.
  for (NodeId id = 0; id < N; ++id) {
    const NodeId v = g.node_of_input(id);
    if (!g.has(v, flag::leaf)) continue;
    targets.push_back(v);
    if (!g.has(v, flag::root)) non_root_leaves.push_back(v);
  }
  stable_sort_run(targets.begin(), targets.end(),
                  [&](NodeId a, NodeId b) { return key.less(a, b); });
  leaf_rank = ZeroArray<std::uint32_t>(N);
  for (std::size_t i = 1; i < targets.size(); ++i) {
    const bool tie = key.compare(targets[i - 1], targets[i]) == 0;
    leaf_rank[targets[i]] = leaf_rank[targets[i - 1]] + (tie ? 0 : 1);
  }

  degree = ZeroArray<std::uint32_t>(N);
  std::uint64_t highest = 0;
  for (NodeId v : non_root_leaves) highest = std::max<std::uint64_t>(highest, key.root_count(v));
  buckets.resize(highest + 1, N);
  bucket_count = ZeroArray<std::uint64_t>(highest + 1);
  min_degree = max_degree = g.live_count;
  for (std::size_t i = 0; i < non_root_leaves.size(); ++i) {
    const NodeId v = non_root_leaves[i];
    const std::uint32_t d = key.root_count(v);
    min_degree = std::min<std::uint64_t>(min_degree, d);
    max_degree = std::max<std::uint64_t>(max_degree, d);
    degree[v] = d;
    buckets.append(d, v, false, i);
    ++bucket_count[d];
  }

  const double nroots = g.num_roots;
  const double ratio = std::fabs(nroots - double(g.num_leaves)) / nroots;
  if (ratio < 0.8) {
    std::size_t size = 0;
    for (NodeId id = 0; id < N; ++id) {
      const NodeId v = g.node_of_input(id);
      if (!g.has(v, flag::root)) continue;
      const std::size_t s = leaves.pool.set_size(leaves.of[v]);
      if (size == 0) {
        size = s;
      } else if (s != size) {
        longest_path = false;
        break;
      }
    }
  }

  if (!longest_path) std::reverse(targets.begin(), targets.end());
}

}  // namespace zelkor::core::order
