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
// a degree only downwards or by being numbered, until the buckets are
// cleared.
void LeafBuckets::drop_stale(Degree& deg) {
  const std::uint64_t d = deg.degree;
  std::erase_if(deg.all, [&](const Entry& e) { return !current(e.node, d); });
  std::erase_if(deg.reach, [&](const Entry& e) { return !current(e.node, d) || !reachable(e.node); });
  auto cmp = [this](const Entry& a, const Entry& b) { return after(a, b); };
  std::make_heap(deg.all.begin(), deg.all.end(), cmp);
  std::make_heap(deg.reach.begin(), deg.reach.end(), cmp);
  deg.kept = deg.all.size() + deg.reach.size();
}

// The leaves at degree d, from their stamps: the entries a list of arrivals
// at d would hold current.
LeafBuckets::Degree& LeafBuckets::gather(std::uint64_t d) {
  Degree& deg = at(d);
  for (NodeId v : *leaves_) {
    if (!current(v, d)) continue;
    const Entry e{seq_[v], (*rank_)[v], v};
    deg.all.push_back(e);
    if (reachable(v)) deg.reach.push_back(e);
  }
  drop_stale(deg);
  return deg;
}

void LeafBuckets::list(std::uint64_t d, NodeId v, bool reachable) {
  Degree& deg = degrees_[slot_[d] - 1];
  const Entry e{seq_[v], (*rank_)[v], v};
  push(deg.all, e);
  if (reachable) push(deg.reach, e);
  drop_stale_if_grown(deg);
}

void LeafBuckets::became_reachable(std::uint64_t d, NodeId v) {
  if (slot_[d] == 0) return;
  Degree& deg = degrees_[slot_[d] - 1];
  push(deg.reach, Entry{seq_[v], (*rank_)[v], v});
  drop_stale_if_grown(deg);
}

NodeId LeafBuckets::pick(std::uint64_t d) {
  Degree& deg = slot_[d] != 0 ? degrees_[slot_[d] - 1] : gather(d);
  auto& r = deg.reach;
  while (!r.empty() && !(current(r.front().node, d) && reachable(r.front().node))) pop(r);
  if (!r.empty()) return r.front().node;
  auto& a = deg.all;
  while (!a.empty() && !current(a.front().node, d)) pop(a);
  return a.empty() ? kNoNode : a.front().node;
}

}  // namespace zelkor::core::order
