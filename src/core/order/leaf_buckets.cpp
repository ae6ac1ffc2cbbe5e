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

void LeafBuckets::append(std::uint64_t d, NodeId v, bool reachable) {
  Degree& deg = at(d);
  seq_[v] = next_seq_++;
  const Entry e{seq_[v], (*rank_)[v], v};
  push(deg.all, e);
  if (reachable) push(deg.reach, e);
}

void LeafBuckets::became_reachable(std::uint64_t d, NodeId v) {
  push(at(d).reach, Entry{seq_[v], (*rank_)[v], v});
}

}  // namespace zelkor::core::order
