#include "core/order/leaf_buckets.hpp"

#include <algorithm>


namespace zelkor::core::order {

void LeafBuckets::resize(std::size_t degrees, std::uint32_t node_count) {
  all_.resize(degrees);
  reach_.resize(degrees);
  seq_.assign(node_count, 0);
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

void LeafBuckets::append(std::uint64_t d, NodeId v, bool reachable) {
  if (all_[d].empty() && reach_[d].empty()) touched_.push_back(d);
  seq_[v] = next_seq_++;
  const Entry e{seq_[v], (*rank_)[v], v};
  push(all_[d], e);
  if (reachable) push(reach_[d], e);
}

void LeafBuckets::became_reachable(std::uint64_t d, NodeId v) {
  if (all_[d].empty() && reach_[d].empty()) touched_.push_back(d);
  push(reach_[d], Entry{seq_[v], (*rank_)[v], v});
}

}  // namespace zelkor::core::order
