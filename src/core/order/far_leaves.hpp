#pragma once
// Leaves far from the ordering walk.
//
// A leaf whose degree lies far above the lowest cannot be a target for a
// while, yet every root numbered above it moves it one degree down: in
// graphs whose roots lie scattered, most roots move most leaves after
// them. Such a leaf sleeps: it leaves the degree counts (its degree reads
// 0, so no move and no bucket sees it) and its moves are owed rather than
// made. The moves owed within one block of leaf ranks are kept per block
// content, with how often and when last it came, so a content shared by
// many roots costs one entry; a block settles them when one of its leaves
// may come near the lowest degree, judged by the most its sleeping leaves
// can have moved: one degree per root whose leaf set touched the block.
// A leaf wakes at its exact degree and arrival, as if it had moved all
// along, once it is within the margin of the lowest degree, and before
// it is numbered or could reach degree 1. A root feeding every leaf wakes
// them all for good.

#include <cstdint>
#include <limits>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/order/graph.hpp"
#include "core/order/metrics.hpp"
#include "core/order/zero_array.hpp"

namespace zelkor::core::order {

class FarLeaves {
 public:
  // Puts to sleep the leaves more than `margin` (2 at least) above the
  // lowest degree; none when no leaf lies that far.
  FarLeaves(const Graph& g, Metrics& m, std::uint64_t margin);
  FarLeaves(const FarLeaves&) = delete;
  FarLeaves& operator=(const FarLeaves&) = delete;

  bool any() const noexcept { return sleeping_; }
  // A root, the epoch-th to move leaves, has leaf set words at block
  // `index` (block id `id`, or kNoBlock): the block's sleeping leaves among
  // them owe the move. Returns the block's sleeping leaves, null when none.
  const std::uint64_t* owe(std::uint32_t index, const std::uint64_t* words, std::uint32_t id,
                           std::uint32_t epoch);
  // Before v is numbered.
  void before_numbering(NodeId v) {
    if (sleeping_ && asleep_at_[v] != 0) wake_now(v);
  }
  // Wakes every leaf that may lie at or below the lowest degree, so that the
  // counts hold all leaves the target choice may look at; `offset` is the
  // walk's pending decrement of every degree.
  void wake_down_to_target(std::uint64_t offset);
  // Wakes every leaf for good.
  void wake_all();

 private:
  static constexpr std::uint32_t kNoneAsleep = std::numeric_limits<std::uint32_t>::max();

  struct Owed {
    std::uint32_t block;       // content id
    std::uint32_t times;
    std::uint32_t last_epoch;  // of the last root that owed it
  };
  struct LeafBlock {
    std::uint32_t ticks = 0;          // roots whose leaf sets touched it
    std::uint32_t settled_ticks = 0;  // ticks when last settled
    std::uint32_t min_asleep = kNoneAsleep;  // lowest settled degree asleep
    std::vector<Owed> owed;
  };

  // The lowest degree any sleeping leaf of the block may have now.
  static std::int64_t lowest_possible(const LeafBlock& b) {
    return std::int64_t{b.min_asleep} - (std::int64_t{b.ticks} - std::int64_t{b.settled_ticks});
  }

  void settle(std::uint32_t index, std::uint64_t level);
  void wake(NodeId v, std::uint32_t r);
  void wake_now(NodeId v);
  std::uint64_t lowest_awake(std::uint64_t offset) const;

  const Graph& g_;
  Metrics& m_;
  std::uint64_t awake_margin_;
  bool sleeping_ = false;
  std::uint64_t wake_level_ = 0;
  // Per node unless said otherwise.
  ZeroArray<std::uint32_t> member_rank_;  // rank among the leaf set members
  ZeroArray<std::uint32_t> asleep_at_;    // settled degree while asleep, else 0
  std::vector<std::uint32_t> owed_;        // per rank: moves owed, while settling
  std::vector<std::uint32_t> owed_epoch_;  // per rank: epoch of the last of them
  std::vector<std::uint64_t> asleep_bits_;  // by rank
  std::vector<LeafBlock> blocks_;           // by rank / kBlockBits
  // Block index and content id -> place in that block's owed list.
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> owed_slot_;
};

}  // namespace zelkor::core::order
