#pragma once
// Leaves far from the ordering walk.
//
// A leaf whose degree lies far above the lowest cannot be a target for a
// while, yet every root numbered above it moves it one degree down: in
// graphs whose roots lie scattered, most roots move most leaves after
// them. Such a leaf sleeps: it leaves the degree counts (its degree reads
// 0, so no move and no bucket sees it) and its moves are owed rather than
// made. A leaf wakes at its exact degree and arrival, as if it had moved all
// along, once it is within the margin of the lowest degree, and before
// it is numbered or could reach degree 1. A root feeding every leaf wakes
// them all for good.
//
// The moves are owed by part of a leaf set's tree rather than leaf by leaf:
// over the blocks of leaf ranks lies a tree of places of the same shape as
// the sets' trees, and a part of a root's set that holds no leaf awake is
// owed at its place as a whole, one entry per place and part content with
// how often and when last it came. Neighbouring roots share most parts, so
// an entry serves many roots, and it remembers that its part held no leaf
// awake. A block settles what it owes,
// after its places above hand their entries down, when one of its leaves
// may come near the lowest degree, judged by the most its sleeping leaves
// can have moved: one degree per root whose set reached the block or a
// place above it. Each place keeps the lowest degree its sleeping leaves
// may have, so that a root and the target choice go down only where they
// must.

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
  // Told of the leaves awake in a leaf set, block by block in ascending
  // order: the words of block `index` that hold them.
  class AwakeBlocks {
   public:
    virtual void block(std::uint32_t index, const std::uint64_t* awake) = 0;

   protected:
    ~AwakeBlocks() = default;
  };

  // Puts to sleep the leaves more than `margin` (2 at least) above the
  // lowest degree; none when no leaf lies that far.
  FarLeaves(const Graph& g, Metrics& m, std::uint64_t margin);
  FarLeaves(const FarLeaves&) = delete;
  FarLeaves& operator=(const FarLeaves&) = delete;

  bool any() const noexcept { return sleeping_; }
  // The epoch-th root to move leaves moves those of its leaf set: the
  // sleeping ones owe the move, and `awake` hears of the rest.
  void move(SetId leaves, std::uint32_t epoch, AwakeBlocks& awake);
  // Before v is numbered.
  void before_numbering(NodeId v) {
    if (sleeping_ && (asleep_at_[v] != 0 || (member_rank_[v] & kCounted) != 0)) numbering(v);
  }
  // Wakes every leaf that may lie at or below the lowest degree, so that the
  // counts hold all leaves the target choice may look at; `offset` is the
  // walk's pending decrement of every degree.
  void wake_down_to_target(std::uint64_t offset);
  // Wakes every leaf for good.
  void wake_all();

 private:
  // A place's lowest possible degree when it holds no sleeping leaf; moves
  // take it down from there, never near the degrees.
  static constexpr std::int64_t kNoneAsleep = std::int64_t{1} << 62;
  // In member_rank_: the leaf is awake and counted in its places.
  static constexpr std::uint32_t kCounted = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kFan = SetPool::kFan;
  static constexpr std::uint32_t kFanBits = 4;

  struct Owed {
    std::uint32_t part;        // content id: a block, or a tree node
    std::uint32_t times;
    std::uint32_t last_epoch;  // of the last root that owed it
    bool clean = false;        // the part held no leaf awake
  };

  static bool holds_asleep(std::int64_t low) noexcept { return low < kNoneAsleep / 2; }
  // Place i of level k.
  std::uint32_t place(std::uint32_t level, std::uint32_t i) const noexcept { return first_[level] + i; }
  std::uint32_t children_end(std::uint32_t level, std::uint32_t i) const noexcept {
    return std::min((i + 1) << kFanBits, first_[level] - first_[level - 1]);
  }

  // Whether the part held leaves awake.
  bool move_part(std::uint32_t level, std::uint32_t i, std::uint32_t part, std::uint32_t epoch, AwakeBlocks& awake);
  bool move_block(std::uint32_t index, const std::uint64_t* words, std::uint32_t id, std::uint32_t epoch,
                  AwakeBlocks& awake);
  Owed* find_owed(std::uint32_t at, std::uint32_t part);
  // The entry, valid until the next one at the place.
  Owed& add_owed(std::uint32_t at, std::uint32_t part, std::uint32_t times, std::uint32_t epoch);
  // Hands place i of level k's pending moves and entries to its children.
  void push(std::uint32_t level, std::uint32_t i);
  void push_ticks(std::uint32_t level, std::uint32_t i);
  // The lowest possible degree of place i of level k from its children's.
  void recompute(std::uint32_t level, std::uint32_t i);
  void set_awake(std::uint32_t rank);
  // Settles block `index`, with what the places above it owe.
  void settle(std::uint32_t index, std::uint64_t level);
  // Settles the blocks below place i of level k that may hold a sleeping
  // leaf at or below `lowest`.
  void settle_down(std::uint32_t level, std::uint32_t i, std::int64_t lowest, std::uint64_t wake_level);
  void settle_block(std::uint32_t index, std::uint64_t level);
  void wake(NodeId v, std::uint32_t r);
  void numbering(NodeId v);
  std::uint64_t lowest_awake(std::uint64_t offset) const;

  const Graph& g_;
  Metrics& m_;
  const SetPool& pool_;
  std::uint64_t awake_margin_;
  bool sleeping_ = false;
  std::uint64_t wake_level_ = 0;
  std::uint32_t height_ = 0;
  // Per node unless said otherwise.
  ZeroArray<std::uint32_t> member_rank_;  // rank among the leaf set members, and kCounted
  ZeroArray<std::uint32_t> asleep_at_;    // settled degree while asleep, else 0
  std::vector<std::uint32_t> owed_;        // per rank: moves owed, while settling
  std::vector<std::uint32_t> owed_epoch_;  // per rank: epoch of the last of them
  std::vector<std::uint64_t> asleep_bits_;  // by rank
  std::vector<std::uint64_t> awake_bits_;   // by rank: leaves awake, not yet numbered
  // Per place, the blocks first (a place of level 0 is a block), then each
  // level above; first_[k] is where level k starts, first_[height_ + 1] the
  // end.
  std::vector<std::uint32_t> first_;
  // The lowest degree a sleeping leaf beneath may have now, but for the
  // moves still pending at the places above.
  std::vector<std::int64_t> low_;
  std::vector<std::uint32_t> pending_;  // moves owed by every block beneath
  std::vector<std::uint32_t> awake_;    // leaves awake beneath
  std::vector<std::vector<Owed>> owed_at_;
  // Place and content id -> place in that place's owed list.
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> owed_slot_;
};

}  // namespace zelkor::core::order
