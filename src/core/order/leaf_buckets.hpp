#pragma once
// The non-root leaves by degree, for choosing the next target leaf. At each
// degree the leaves count in the order they arrived there; a leaf that moves
// to another degree arrives there anew. Leaves are compared by their rank in
// sort-key order (equal keys sharing a rank), ties going to the earlier
// arrival.
//
// Most degrees are never asked for a target: each root numbered moves every
// leaf it feeds one degree down, so the leaves far from the walk pass through
// degree after degree. A move therefore only stamps the leaf with its
// arrival. A degree first asked for a target gathers its leaves from the
// stamps and makes two heaps of them, one of every leaf and one of those in
// the reachable set; from then on leaves arriving there join the heaps, and
// a question costs a logarithmic step. Entries of leaves that moved on or
// were numbered are skipped when they come up, and dropped once a degree
// holds more than twice its current entries.

#include <cstdint>
#include <vector>

#include "core/order/csr.hpp"
#include "core/order/graph.hpp"
#include "core/order/zero_array.hpp"

namespace zelkor::core::order {

class LeafBuckets {
 public:
  // leaves: every non-root leaf; rank: per node, its place in sort-key
  // order; degree: per leaf, its stored degree; flags: the graph's. All
  // outlive the buckets.
  LeafBuckets(const std::vector<NodeId>& leaves, const ZeroArray<std::uint32_t>& rank,
              const ZeroArray<std::uint32_t>& degree, const std::vector<std::uint8_t>& flags)
      : leaves_(&leaves), rank_(&rank), degree_(&degree), flags_(&flags) {}

  void resize(std::size_t degrees, std::uint32_t node_count);
  // v arrived at degree d (already stored as its degree); seq orders the
  // arrivals, later ones larger.
  void append(std::uint64_t d, NodeId v, bool reachable, std::uint64_t seq) {
    seq_[v] = seq;
    if (slot_[d] != 0) list(d, v, reachable);
  }
  // v moved while out of the buckets; it arrives by append(..., seq(v)).
  void stamp(NodeId v, std::uint64_t seq) noexcept { seq_[v] = seq; }
  std::uint64_t seq(NodeId v) const noexcept { return seq_[v]; }
  // v, at degree d, joined the reachable set.
  void became_reachable(std::uint64_t d, NodeId v);
  // Forgets every arrival: the degrees asked so far are asked anew.
  void clear() {
    for (std::uint32_t i = 0; i < used_; ++i) {
      Degree& deg = degrees_[i];
      deg.all.clear();
      deg.reach.clear();
      deg.kept = 0;
      slot_[deg.degree] = 0;
    }
    used_ = 0;
  }

  // The smallest leaf that has the leaf flag and degree d, preferring those
  // in the reachable set; kNoNode when there is none.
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
    Heap reach;
    std::size_t kept = 0;  // entries after the last pass that dropped stale ones
  };

  bool current(NodeId v, std::uint64_t d) const noexcept {
    return ((*flags_)[v] & flag::leaf) != 0 && (*degree_)[v] == d;
  }
  bool reachable(NodeId v) const noexcept { return ((*flags_)[v] & flag::reachable) != 0; }
  bool after(const Entry& a, const Entry& b) const noexcept;
  void list(std::uint64_t d, NodeId v, bool reachable);
  void push(Heap& h, Entry e);
  void pop(Heap& h);
  Degree& at(std::uint64_t d);
  Degree& gather(std::uint64_t d);
  void drop_stale(Degree& deg);
  void drop_stale_if_grown(Degree& deg) {
    if (deg.all.size() + deg.reach.size() >= 2 * deg.kept + kSlack) drop_stale(deg);
  }

  static constexpr std::size_t kSlack = 32;
  const std::vector<NodeId>* leaves_;
  const ZeroArray<std::uint32_t>* rank_;
  const ZeroArray<std::uint32_t>* degree_;
  const std::vector<std::uint8_t>* flags_;
  // Heaps only for the degrees asked since the last clear.
  ZeroArray<std::uint32_t> slot_;  // per degree: index into degrees_ + 1, 0 for none
  std::vector<Degree> degrees_;    // the first used_ are in use
  std::uint32_t used_ = 0;
  ZeroArray<std::uint64_t> seq_;  // per leaf: its arrival at its degree
};

}  // namespace zelkor::core::order
