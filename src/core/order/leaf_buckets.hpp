#pragma once
// The non-root leaves listed by degree, for choosing the next target leaf.
// Each degree keeps the leaves in the order they arrived there, as two heaps
// by sort key with ties going to the earlier arrival: one of every entry and
// one of the entries whose leaf was in the reachable set. A leaf that moves
// to another degree is listed there anew; entries left behind, and those of
// numbered leaves, are skipped when they come up. So the smallest candidate
// costs a logarithmic step instead of a scan of the whole degree. Leaves are
// compared by their rank in sort-key order, equal keys sharing a rank.

#include <cstdint>
#include <vector>

#include "core/order/csr.hpp"
#include "core/order/graph.hpp"
#include "core/order/zero_array.hpp"

namespace zelkor::core::order {

class LeafBuckets {
 public:
  explicit LeafBuckets(const ZeroArray<std::uint32_t>& rank) : rank_(&rank) {}

  void resize(std::size_t degrees, std::uint32_t node_count);
  // Lists v at degree d behind the leaves already there.
  void append(std::uint64_t d, NodeId v, bool reachable);
  // v, listed at degree d, joined the reachable set.
  void became_reachable(std::uint64_t d, NodeId v);
  // Forgets every entry, calling on_degree(d) for each degree that had any.
  template <class F>
  void clear(F&& on_degree) {
    for (std::uint32_t i = 0; i < used_; ++i) {
      Degree& deg = degrees_[i];
      deg.all.clear();
      deg.reach.clear();
      slot_[deg.degree] = 0;
      on_degree(deg.degree);
    }
    used_ = 0;
  }

  // The smallest leaf listed at d for which current(v) holds, preferring
  // those for which also reachable(v) holds; kNoNode when there is none.
  template <class Current, class Reachable>
  NodeId pick(std::uint64_t d, Current&& current, Reachable&& reachable) {
    if (slot_[d] == 0) return kNoNode;
    Degree& deg = degrees_[slot_[d] - 1];
    auto& r = deg.reach;
    while (!r.empty() && !(current(r.front().node) && reachable(r.front().node))) pop(r);
    if (!r.empty()) return r.front().node;
    auto& a = deg.all;
    while (!a.empty() && !current(a.front().node)) pop(a);
    return a.empty() ? kNoNode : a.front().node;
  }

 private:
  struct Entry {
    std::uint64_t seq;  // arrival at this degree
    std::uint32_t rank;
    NodeId node;
  };
  using Heap = std::vector<Entry>;
  struct Degree {
    std::uint64_t degree = 0;
    Heap all;
    Heap reach;
  };

  bool after(const Entry& a, const Entry& b) const noexcept;
  void push(Heap& h, Entry e);
  Degree& at(std::uint64_t d);
  void pop(Heap& h);

  const ZeroArray<std::uint32_t>* rank_;
  // Heaps only for the degrees in use: most degrees never list a leaf.
  ZeroArray<std::uint32_t> slot_;  // per degree: index into degrees_ + 1, 0 for none
  std::vector<Degree> degrees_;    // the first used_ are in use
  std::uint32_t used_ = 0;
  ZeroArray<std::uint64_t> seq_;  // per leaf: arrival of its latest entry
  std::uint64_t next_seq_ = 0;
};

}  // namespace zelkor::core::order
