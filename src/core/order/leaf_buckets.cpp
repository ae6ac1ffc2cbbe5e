#include "core/order/leaf_buckets.hpp"

#include <algorithm>

namespace zelkor::core::order {

void LeafBuckets::resize(std::size_t degrees, std::uint32_t node_count) {
  slot_ = ZeroArray<std::uint32_t>(degrees);
  seq_ = ZeroArray<std::uint64_t>(node_count);
}

LeafBuckets::Degree& LeafBuckets::at(std::uint64_t d) {
  if (slot_[d] == 0) {
    if (used_ == degrees_.size()) degrees_.emplace_back();
    degrees_[used_].degree = d;
    slot_[d] = ++used_;
  }
  return degrees_[slot_[d] - 1];
}

// Whether a comes after b: the heaps keep the smallest entry in front.
bool LeafBuckets::after(const Entry& a, const Entry& b) const noexcept {
  return a.rank != b.rank ? a.rank > b.rank : a.seq > b.seq;
}

void LeafBuckets::push(Heap& h, Entry e) {
  h.push_back(e);
  std::push_heap(h.begin(), h.end(), [this](const Entry& a, const Entry& b) { return after(a, b); });
}

void LeafBuckets::pop(Heap& h) {
  std::pop_heap(h.begin(), h.end(), [this](const Entry& a, const Entry& b) { return after(a, b); });
  h.pop_back();
}

// Entries that stopped being current never become so again: a leaf leaves
// a degree only downwards or by being numbered, until the lists are cleared.
void LeafBuckets::drop_stale(Degree& deg) {
  const std::uint64_t d = deg.degree;
  std::erase_if(deg.all, [&](const Entry& e) { return !current(e.node, d); });
  std::erase_if(deg.reach, [&](const Entry& e) { return !current(e.node, d) || !reachable(e.node); });
  if (deg.heaps) {
    auto cmp = [this](const Entry& a, const Entry& b) { return after(a, b); };
    std::make_heap(deg.all.begin(), deg.all.end(), cmp);
    std::make_heap(deg.reach.begin(), deg.reach.end(), cmp);
  }
  deg.kept = deg.all.size() + deg.reach.size();
}

// A leaf's reachable flag only comes on while it is listed, so the entries
// of leaves reachable now are those a heap of reachable ones would hold.
void LeafBuckets::make_heaps(Degree& deg) {
  deg.heaps = true;
  deg.reach.clear();
  for (const Entry& e : deg.all) {
    if (reachable(e.node)) deg.reach.push_back(e);
  }
  drop_stale(deg);
}

void LeafBuckets::append(std::uint64_t d, NodeId v, bool reachable) {
  Degree& deg = at(d);
  seq_[v] = next_seq_++;
  const Entry e{seq_[v], (*rank_)[v], v};
  if (deg.heaps) {
    push(deg.all, e);
    if (reachable) push(deg.reach, e);
  } else {
    deg.all.push_back(e);
  }
  drop_stale_if_grown(deg);
}

void LeafBuckets::became_reachable(std::uint64_t d, NodeId v) {
  Degree& deg = at(d);
  if (!deg.heaps) return;
  push(deg.reach, Entry{seq_[v], (*rank_)[v], v});
  drop_stale_if_grown(deg);
}

NodeId LeafBuckets::pick(std::uint64_t d) {
  if (slot_[d] == 0) return kNoNode;
  Degree& deg = degrees_[slot_[d] - 1];
  if (!deg.heaps) make_heaps(deg);
  auto& r = deg.reach;
  while (!r.empty() && !(current(r.front().node, d) && reachable(r.front().node))) pop(r);
  if (!r.empty()) return r.front().node;
  auto& a = deg.all;
  while (!a.empty() && !current(a.front().node, d)) pop(a);
  return a.empty() ? kNoNode : a.front().node;
}

}  // namespace zelkor::core::order
