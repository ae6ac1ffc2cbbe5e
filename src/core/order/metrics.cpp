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

}  // namespace

NodeSets connecting_to_roots(const Csr& forward, const Csr& backward,
                             std::span<const std::uint8_t> flags) {
  const std::uint32_t N = forward.node_count();
  NodeSets out;
  out.of.assign(N, kEmptySet);
  out.weight.assign(N, 0);
  std::vector<std::uint32_t> need(N);
  for (NodeId i = 0; i < N; ++i) need[i] = forward.row_size(i);
  std::vector<NodeId> stack;
  std::vector<NodeId> sources;

  for (NodeId i = 0; i < N; ++i) {
    if (!(flags[i] & flag::live) || forward.row_size(i) != 0) continue;
    sources.push_back(i);
    out.of[i] = out.pool.add_single(i);
    out.weight[i] = backward.row_size(i);
    for (NodeId c : backward.row(i)) {
      if (--need[c] == 0) stack.push_back(c);
    }
  }

  DistinctIds distinct;
  std::vector<IdRun> scratch[2];

  while (!stack.empty()) {
    const NodeId k = stack.back();
    stack.pop_back();
    for (NodeId p : backward.row(k)) {
      if (--need[p] == 0) stack.push_back(p);
    }
    distinct.clear();
    std::uint32_t w = 0;
    for (NodeId child : forward.row(k)) {
      distinct.add(out.of[child]);
      w = std::max(w, out.weight[child]);
    }
    out.weight[k] = w;
    const auto collected = distinct.ids();
    if (collected.size() == 1) {
      out.of[k] = collected[0];
      continue;
    }
    const auto first = out.pool.runs(collected[0]);
    const std::size_t first_size = out.pool.set_size(collected[0]);
    const bool within_first =
        std::all_of(collected.begin() + 1, collected.end(), [&](SetId s) {
          return out.pool.set_size(s) <= first_size && within(first, out.pool.runs(s));
        });
    if (within_first) {
      out.of[k] = collected[0];
      continue;
    }
    out.of[k] = out.pool.commit(union_into_room(out.pool, collected, scratch).size());
  }
  for (NodeId s : sources) out.of[s] = kEmptySet;
  return out;
}

SortKey::SortKey(const Graph& g, NodeSets roots)
    : total_(g.total.data()), keys_(&g.keys), weight_(std::move(roots.weight)) {
  dep_count_.resize(g.size);
  root_count_.resize(g.size);
  for (NodeId v = 0; v < g.size; ++v) {
    dep_count_[v] = g.deps.row_size(v);
    root_count_[v] = static_cast<std::uint32_t>(roots.pool.set_size(roots.of[v]));
  }
}

int SortKey::compare(NodeId a, NodeId b) const noexcept {
  if (total_[a] != total_[b]) return total_[a] < total_[b] ? -1 : 1;
  if (dep_count_[a] != dep_count_[b]) return dep_count_[a] < dep_count_[b] ? -1 : 1;
  if (root_count_[a] != root_count_[b]) return root_count_[a] < root_count_[b] ? -1 : 1;
  if (weight_[a] != weight_[b]) return weight_[a] > weight_[b] ? -1 : 1;
  const int c = (*keys_)(a).compare((*keys_)(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

Csr sorted_rows(const Csr& rows, const SortKey& key) {
  Csr out = rows;
  auto less = [&](NodeId a, NodeId b) { return key.less(a, b); };
  for (NodeId v = 0; v < out.node_count(); ++v) {
    auto row = out.row(v);
    stable_sort_run(row.begin(), row.end(), less);
  }
  return out;
}

}  // namespace

Metrics::Metrics(const Graph& g)
    : key(g, connecting_to_roots(g.deps, g.dependents, g.flags)),
      leaves(connecting_to_roots(g.dependents, g.deps, g.flags)),
      sorted_deps(sorted_rows(g.deps, key)),
      sorted_dependents(sorted_rows(g.dependents, key)),
      buckets(leaf_rank) {
  const std::uint32_t N = g.size;
  for (NodeId v = 0; v < N; ++v) {
    if (g.has(v, flag::leaf) && !g.has(v, flag::root)) non_root_leaves.push_back(v);
  }

  // Every leaf is a target; their sorted order also ranks the leaves for the
  // degree buckets.
  for (NodeId v = 0; v < N; ++v) {
    if (g.has(v, flag::leaf)) targets.push_back(v);
  }
  stable_sort_run(targets.begin(), targets.end(),
                  [&](NodeId a, NodeId b) { return key.less(a, b); });
  leaf_rank.assign(N, 0);
  for (std::size_t i = 1; i < targets.size(); ++i) {
    const bool tie = key.compare(targets[i - 1], targets[i]) == 0;
    leaf_rank[targets[i]] = leaf_rank[targets[i - 1]] + (tie ? 0 : 1);
  }

  degree.assign(N, 0);
  std::uint64_t highest = 0;
  for (NodeId v : non_root_leaves) highest = std::max<std::uint64_t>(highest, key.root_count(v));
  buckets.resize(highest + 1, N);
  bucket_count.assign(highest + 1, 0);
  min_degree = max_degree = g.live_count;
  for (NodeId v : non_root_leaves) {
    const std::uint64_t d = key.root_count(v);
    min_degree = std::min(min_degree, d);
    max_degree = std::max(max_degree, d);
    degree[v] = d;
    buckets.append(d, v, false);
    ++bucket_count[d];
  }

  const double nroots = g.num_roots;
  const double ratio = std::fabs(nroots - double(g.num_leaves)) / nroots;
  if (ratio < 0.8) {
    std::size_t size = 0;
    for (NodeId v = 0; v < N; ++v) {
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
