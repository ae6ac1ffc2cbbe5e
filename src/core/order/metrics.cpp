#include "core/order/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/order/sorting.hpp"
#include "core/shared_text.hpp"

namespace zelkor::core::order {

IdRun* SetPool::room(std::size_t n) {
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  if (room_ < n) {
    const std::size_t size = std::max(n, kChunk);
    chunks_.push_back(std::make_unique_for_overwrite<IdRun[]>(size));
    tail_ = chunks_.back().get();
    room_ = size;
  }
  return tail_;
}

SetId SetPool::commit(std::size_t n) {
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < n; ++i) size += tail_[i].hi - tail_[i].lo;
  sets_.push_back(Entry{tail_, static_cast<std::uint32_t>(n), size});
  tail_ += n;
  room_ -= n;
  return count() - 1;
}

SetId SetPool::add_single(NodeId v) {
  *room(1) = IdRun{v, v + 1};
  return commit(1);
}

std::vector<NodeId> SetPool::ids(SetId s) const {
  std::vector<NodeId> out;
  out.reserve(set_size(s));
  for_each(s, [&](NodeId v) { out.push_back(v); });
  return out;
}

namespace {

std::uint64_t hash_runs(std::span<const IdRun> runs) noexcept {
  return fast_hash(runs.data(), runs.size_bytes());
}

// Interning of unions by content: the table keeps each set's id with the
// upper half of its hash, and is searched with the candidate's runs and hash.
struct Interned {
  SetId id;
  std::uint32_t hash;
};
struct Probe {
  std::span<const IdRun> runs;
  std::uint32_t hash;
};
struct SetHash {
  using is_transparent = void;
  std::size_t operator()(const Interned& s) const noexcept { return s.hash; }
  std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
};
struct SetEq {
  using is_transparent = void;
  const SetPool* pool;
  static bool same(std::span<const IdRun> a, std::span<const IdRun> b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  bool operator()(const Interned& a, const Interned& b) const noexcept { return a.id == b.id; }
  bool operator()(const Probe& a, const Interned& b) const noexcept {
    return a.hash == b.hash && same(a.runs, pool->runs(b.id));
  }
  bool operator()(const Interned& a, const Probe& b) const noexcept { return (*this)(b, a); }
};

// Whether every id of `inner` lies in `outer`; a run of inner must sit
// inside one run of outer, since the runs of outer never touch.
bool within(std::span<const IdRun> outer, std::span<const IdRun> inner) {
  std::size_t i = 0;
  for (const IdRun& r : inner) {
    while (i < outer.size() && outer[i].hi <= r.lo) ++i;
    if (i == outer.size() || outer[i].lo > r.lo || outer[i].hi < r.hi) return false;
  }
  return true;
}

// Appends a run to the ascending runs ending at `end`, joining it to the
// last one when they overlap or touch.
IdRun* push_run(IdRun* begin, IdRun* end, IdRun r) {
  if (end != begin && r.lo <= end[-1].hi) {
    end[-1].hi = std::max(end[-1].hi, r.hi);
    return end;
  }
  *end = r;
  return end + 1;
}

IdRun* merge_runs(std::span<const IdRun> a, std::span<const IdRun> b, IdRun* out) {
  IdRun* end = out;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const bool take_a = j == b.size() || (i < a.size() && a[i].lo <= b[j].lo);
    end = push_run(out, end, take_a ? a[i++] : b[j++]);
  }
  return end;
}

// Writes the union of the sets into the pool's free room: a few sets by
// successive merges (through `scratch`), many by sorting their runs.
std::span<const IdRun> union_into_room(SetPool& pool, std::span<const SetId> sets,
                                       std::vector<IdRun> (&scratch)[2]) {
  std::size_t bound = 0;
  for (SetId s : sets) bound += pool.runs(s).size();
  IdRun* out = pool.room(bound);
  if (sets.size() <= 4) {
    std::span<const IdRun> merged = pool.runs(sets[0]);
    for (std::size_t i = 1; i < sets.size(); ++i) {
      IdRun* dst = out;
      if (i + 1 < sets.size()) {
        scratch[i % 2].resize(bound);
        dst = scratch[i % 2].data();
      }
      merged = {dst, merge_runs(merged, pool.runs(sets[i]), dst)};
    }
    return merged;
  }
  IdRun* end = out;
  for (SetId s : sets) {
    auto runs = pool.runs(s);
    end = std::copy(runs.begin(), runs.end(), end);
  }
  std::sort(out, end, [](const IdRun& x, const IdRun& y) { return x.lo < y.lo; });
  IdRun* joined = out;
  for (IdRun* r = out; r != end; ++r) joined = push_run(out, joined, *r);
  return {out, joined};
}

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

  // At most one union per node with several children: room for all of them
  // up front spares the table every rehash.
  std::size_t joins = 0;
  for (NodeId i = 0; i < N; ++i) joins += forward.row_size(i) >= 2 ? 1 : 0;
  boost::unordered_flat_set<Interned, SetHash, SetEq> interned(joins, SetHash{}, SetEq{&out.pool});
  // Telling a child's set apart from those already collected for this node
  // is a stamp per set id: the stamp of the node being processed marks it.
  std::vector<std::uint32_t> seen(out.pool.count(), 0);
  std::uint32_t stamp = 0;
  std::vector<SetId> collected;
  std::vector<IdRun> scratch[2];

  while (!stack.empty()) {
    const NodeId k = stack.back();
    stack.pop_back();
    for (NodeId p : backward.row(k)) {
      if (--need[p] == 0) stack.push_back(p);
    }
    ++stamp;
    collected.clear();
    std::uint32_t w = 0;
    for (NodeId child : forward.row(k)) {
      const SetId s = out.of[child];
      if (seen[s] == stamp) continue;
      seen[s] = stamp;
      collected.push_back(s);
      w = std::max(w, out.weight[child]);
    }
    out.weight[k] = w;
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
    const auto merged = union_into_room(out.pool, collected, scratch);
    const Probe probe{merged, static_cast<std::uint32_t>(hash_runs(merged) >> 32)};
    auto found = interned.find(probe);
    if (found != interned.end()) {
      out.of[k] = found->id;
    } else {
      const SetId s = out.pool.commit(merged.size());
      interned.insert(Interned{s, probe.hash});
      seen.resize(out.pool.count(), 0);
      out.of[k] = s;
    }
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

  if (!non_root_leaves.empty()) {
    // Leaf sets only hold non-root leaves, so the first set of that size is
    // the full one.
    for (NodeId v = 0; v < N; ++v) {
      if (leaves.pool.set_size(leaves.of[v]) == non_root_leaves.size() &&
          leaves.ids(v) == non_root_leaves) {
        full_leaf_set = leaves.of[v];
        break;
      }
    }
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
