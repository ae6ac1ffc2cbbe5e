#pragma once
// The non-root leaves listed by degree, for choosing the next target leaf.
// Each degree keeps the leaves in the order they arrived there; a leaf that
// moves to another degree is listed there anew, and entries left behind, or
// of numbered leaves, are skipped. Leaves are compared by their rank in
// sort-key order (equal keys sharing a rank), ties going to the earlier
// arrival.
//
// Most degrees are never asked for a target: each root numbered moves every
// leaf it feeds one degree down, so the leaves far from the walk pass through
// degree after degree. A degree therefore keeps a plain list until it is
// first asked; only then are its entries made into two heaps, one of every
// entry and one of those whose leaf is in the reachable set, so that later
// questions cost a logarithmic step. A list or heap that holds more than
// twice its entries still current drops the others, so memory follows the
// leaves, not the moves.

#include <cstdint>
#include <vector>

#include "core/order/csr.hpp"
#include "core/order/graph.hpp"
#include "core/order/zero_array.hpp"

namespace zelkor::core::order {

class LeafBuckets {
 public:
  // rank: per node, its place in sort-key order; degree: per leaf, its
  // stored degree; flags: the graph's. All outlive the buckets.
  LeafBuckets(const ZeroArray<std::uint32_t>& rank, const ZeroArray<std::uint32_t>& degree,
              const std::vector<std::uint8_t>& flags)
      : rank_(&rank), degree_(&degree), flags_(&flags) {}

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
      deg.heaps = false;
      deg.kept = 0;
      slot_[deg.degree] = 0;
      on_degree(deg.degree);
    }
    used_ = 0;
  }

  // The smallest leaf listed at d that still has the leaf flag and degree d,
  // preferring those in the reachable set; kNoNode when there is none.
  NodeId pick(std::uint64_t d);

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
    Heap reach;          // kept only once heaps is set
    bool heaps = false;  // all and reach are heaps; else all is in arrival order
    std::size_t kept = 0;  // entries after the last pass that dropped stale ones
  };

  bool current(NodeId v, std::uint64_t d) const noexcept {
    return ((*flags_)[v] & flag::leaf) != 0 && (*degree_)[v] == d;
  }
  bool reachable(NodeId v) const noexcept { return ((*flags_)[v] & flag::reachable) != 0; }
  bool after(const Entry& a, const Entry& b) const noexcept;
  void push(Heap& h, Entry e);
  void pop(Heap& h);
  Degree& at(std::uint64_t d);
  void make_heaps(Degree& deg);
  void drop_stale(Degree& deg);
  void drop_stale_if_grown(Degree& deg) {
    if (deg.all.size() + deg.reach.size() >= 2 * deg.kept + kSlack) drop_stale(deg);
  }

  static constexpr std::size_t kSlack = 32;
  const ZeroArray<std::uint32_t>* rank_;
  const ZeroArray<std::uint32_t>* degree_;
  const std::vector<std::uint8_t>* flags_;
  // Lists only for the degrees in use: most degrees never list a leaf.
  ZeroArray<std::uint32_t> slot_;  // per degree: index into degrees_ + 1, 0 for none
  std::vector<Degree> degrees_;    // the first used_ are in use
  std::uint32_t used_ = 0;
  ZeroArray<std::uint64_t> seq_;  // per leaf: arrival of its latest entry
  std::uint64_t next_seq_ = 0;
};

}  // namespace zelkor::core::order
