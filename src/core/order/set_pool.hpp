#pragma once
// Sets of node ids for the ordering metrics, and the few operations the
// metrics need on them. A set holds only members (the sources of one pass
// of the metrics) and is stored by the members' ranks, a member's rank being
// its place among the members by id: as ascending runs of consecutive ranks,
// or, where that is smaller, as blocks of a bitmap. Runs suit sets that cover
// stretches of members (the roots under one branch of a tree, every leaf
// behind a node); bitmaps suit sets that take about every other member over
// a long stretch, as the roots and leaves of graphs whose roots lie
// scattered do, where runs would take a rank pair per member or two.
//
// Bitmap blocks are kept once per content, and a bitmap set is a tree of
// kFan-way nodes over block indices that shares its nodes with other sets: the
// sets of such graphs differ only near the node they belong to, and far from
// it they hold the same members as their neighbours do, so they share all
// of their tree but a path or two. A union then costs the part where its
// sets differ, not the length of the sets.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/order/csr.hpp"

namespace zelkor::core::order {

using SetId = std::uint32_t;
inline constexpr SetId kEmptySet = 0;

// A run of consecutive ranks, lo included, hi not.
struct RankRun {
  std::uint32_t lo;
  std::uint32_t hi;
  friend bool operator==(const RankRun&, const RankRun&) = default;
};

inline constexpr std::uint32_t kBlockWords = 16;
inline constexpr std::uint32_t kBlockBits = kBlockWords * 64;
inline constexpr std::uint32_t kNoBlock = ~std::uint32_t{0};

// Bits a to b (b not included) of a word, 0 <= a < b <= 64.
inline std::uint64_t bit_range(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t below_b = b == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << b) - 1;
  return below_b & ~((std::uint64_t{1} << a) - 1);
}

// Sets ranks lo to hi (hi not included) of a block's words, counted from
// the block's first rank.
inline void set_ranks(std::uint64_t* words, std::uint32_t lo, std::uint32_t hi) noexcept {
  while (lo < hi) {
    const std::uint32_t word = lo / 64;
    const std::uint32_t end = std::min(hi, (word + 1) * 64);
    words[word] |= bit_range(lo - word * 64, end - word * 64);
    lo = end;
  }
}

// Storage in chunks that never move, handed out front to back.
template <class T>
class Chunks {
 public:
  // Room for n items at tail(); taken by take(n).
  T* room(std::size_t n);
  T* tail() const noexcept { return tail_; }
  void take(std::size_t n) noexcept {
    tail_ += n;
    left_ -= n;
  }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  T* tail_ = nullptr;
  std::size_t left_ = 0;
  std::size_t bytes_ = 0;
};

// Sets are immutable once added and nodes share them by id; two ids may hold
// equal contents.
class SetPool {
 public:
  SetPool() { sets_.push_back(Entry{}); }  // set 0 is the empty set
  // The members' ids, ascending; set once, before any set is added.
  void set_members(std::vector<NodeId> ids);

  std::size_t set_size(SetId s) const noexcept { return sets_[s].size; }
  std::uint32_t count() const noexcept { return static_cast<std::uint32_t>(sets_.size()); }
  // The memory the sets take.
  std::size_t bytes() const noexcept;

  // Visits the ids of a set, ascending.
  template <class F>
  void for_each(SetId s, F&& f) const {
    for_each_rank(s, [&](std::uint32_t rank) { f(members_[rank]); });
  }
  // Visits the ranks of a set, ascending.
  template <class F>
  void for_each_rank(SetId s, F&& f) const {
    const Entry& e = sets_[s];
    if (is_blocked(e)) {
      for_each_block(s, [&](std::uint32_t index, const std::uint64_t* words, std::uint32_t) {
        for (std::uint32_t i = 0; i < kBlockWords; ++i) {
          const std::uint32_t base = index * kBlockBits + i * 64;
          for (std::uint64_t w = words[i]; w != 0; w &= w - 1) f(base + static_cast<std::uint32_t>(std::countr_zero(w)));
        }
      });
      return;
    }
    for (const RankRun& r : runs(e)) {
      for (std::uint32_t rank = r.lo; rank < r.hi; ++rank) f(rank);
    }
  }
  // Visits the blocks of a set in ascending index: f(index, words, block
  // id). A set of runs has its words made for the call and no block id
  // (kNoBlock); the words of a block id are the same wherever it comes.
  template <class F>
  void for_each_block(SetId s, F&& f) const {
    const Entry& e = sets_[s];
    if (is_blocked(e)) {
      visit_blocks(e.root, height_, 0, f);
      return;
    }
    std::uint64_t words[kBlockWords];
    std::uint32_t at = kNoBlock;
    for (const RankRun& r : runs(e)) {
      for (std::uint32_t lo = r.lo; lo < r.hi;) {
        const std::uint32_t index = lo / kBlockBits;
        if (index != at) {
          if (at != kNoBlock) f(at, static_cast<const std::uint64_t*>(words), kNoBlock);
          at = index;
          std::fill(std::begin(words), std::end(words), 0);
        }
        const std::uint32_t end = std::min(r.hi, (index + 1) * kBlockBits);
        set_ranks(words, lo - index * kBlockBits, end - index * kBlockBits);
        lo = end;
      }
    }
    if (at != kNoBlock) f(at, static_cast<const std::uint64_t*>(words), kNoBlock);
  }
  const std::uint64_t* block(std::uint32_t id) const noexcept { return block_words(id); }
  // The tree of a bitmap set, for callers that walk it level by level: its
  // root, kNoBlock for a set of runs; it has level height(), and a part of
  // level k > 0 has kFan parts of level k - 1, kNoBlock where empty, the
  // i-th spanning the i-th kFan^(k-1) blocks of its own; level 0 is a block
  // id.
  std::uint32_t tree(SetId s) const noexcept { return is_blocked(sets_[s]) ? sets_[s].root : kNoBlock; }
  std::uint32_t height() const noexcept { return height_; }
  std::uint32_t part(std::uint32_t node_id, std::uint32_t i) const noexcept { return node(node_id).child[i]; }
  static constexpr std::uint32_t kFan = 16;
  // The members' ids by rank.
  std::span<const NodeId> members() const noexcept { return members_; }
  std::vector<NodeId> ids(SetId s) const;
  void reserve(std::size_t sets);

  SetId add_single(std::uint32_t rank);
  // A new set of every id in the given sets.
  SetId add_union(std::span<const SetId> sets);
  // Whether every id of `inner` lies in `outer`.
  bool within(SetId outer, SetId inner) const;

  // Keeps only the given sets, giving each a new id in place (equal ids stay
  // equal, the empty set stays 0), and lets go of the storage of the rest.
  void keep_only(std::span<SetId> ids);

 private:
  // As small as a set of one run allows: there is one per node or two.
  struct Entry {
    union {
      const RankRun* data = nullptr;
      RankRun single;  // a set of one run, the common case, keeps it here
      std::uint32_t root;  // of the tree of blocks
    };
    std::uint32_t count = 0;  // runs, or kBlocked
    std::uint32_t size = 0;   // ids; at most the node count
  };
  static constexpr std::uint32_t kBlocked = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kChunkBlocks = 1u << 12;
  static bool is_blocked(const Entry& e) noexcept { return (e.count & kBlocked) != 0; }
  static std::span<const RankRun> runs(const Entry& e) noexcept {
    return {e.count == 1 ? &e.single : e.data, e.count};
  }
  std::span<const RankRun> runs(SetId s) const noexcept { return runs(sets_[s]); }
  const std::uint64_t* block_words(std::uint32_t block) const noexcept {
    return block_chunks_[block / kChunkBlocks].get() + std::size_t{block % kChunkBlocks} * kBlockWords;
  }

  // Tree ids: a block id at level 0, above it a node id (kNode set);
  // kNoBlock is the empty tree at any level. A tree of level k spans
  // kFan^k blocks; a set's tree has level height_.
  static constexpr std::uint32_t kNode = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kFanBits = 4;
  static_assert(kFan == 1u << kFanBits);
  struct Shape {
    std::uint32_t ones;
    std::uint32_t runs;  // as if none came from before
    bool first_bit;
    bool last_bit;
  };
  struct TreeNode {
    std::uint32_t child[kFan];
    std::uint32_t ones;
    std::uint32_t runs : 30;
    std::uint32_t first_bit : 1;
    std::uint32_t last_bit : 1;
  };
  static constexpr std::uint32_t kChunkNodes = 1u << 12;
  const TreeNode& node(std::uint32_t id) const noexcept {
    const std::uint32_t i = id & ~kNode;
    return node_chunks_[i / kChunkNodes][i % kChunkNodes];
  }
  Shape shape(std::uint32_t id) const noexcept {
    if (id == kNoBlock) return {0, 0, false, false};
    if ((id & kNode) != 0) {
      const TreeNode& n = node(id);
      return {n.ones, n.runs, n.first_bit != 0, n.last_bit != 0};
    }
    const BlockShape& b = shapes_[id];
    return {b.ones, b.runs, b.first_bit != 0, b.last_bit != 0};
  }
  // Blocks a child of a level-k node spans.
  static std::uint32_t child_blocks(std::uint32_t level) noexcept { return std::uint32_t{1} << (kFanBits * (level - 1)); }
  template <class F>
  void visit_blocks(std::uint32_t id, std::uint32_t level, std::uint32_t first, F& f) const {
    if (id == kNoBlock) return;
    if (level == 0) {
      f(first, block_words(id), id);
      return;
    }
    const TreeNode& n = node(id);
    const std::uint32_t step = child_blocks(level);
    for (std::uint32_t i = 0; i < kFan; ++i) visit_blocks(n.child[i], level - 1, first + i * step, f);
  }

  SetId commit_runs(std::size_t n);
  SetId commit_tree(std::uint32_t root);
  SetId union_of_runs(std::span<const SetId> sets);
  SetId union_of_blocks(std::span<const SetId> sets, std::uint32_t lo, std::uint32_t hi);
  // The id of a block holding these words, an existing one when one does.
  std::uint32_t intern(const std::uint64_t* words);
  std::uint32_t new_block(const std::uint64_t* words);
  void drop_since(std::uint32_t blocks, std::uint32_t nodes);
  // A new tree with these children. Trees are not looked up by content: a
  // union hands back the trees of its parts wherever it leaves them as they
  // are, which is where nearly all sharing comes from.
  std::uint32_t make_node(const std::uint32_t* children);
  // The tree of a set, whichever its form; that of runs is made for the call.
  std::uint32_t tree_of(const Entry& e);
  // Trees spanning the ranks from `first` on, at the given level.
  std::uint32_t tree_of_runs(std::span<const RankRun> runs, std::uint32_t level, std::uint64_t first);
  std::uint32_t tree_of_words(const std::uint64_t* words, std::uint32_t first_block, std::uint32_t blocks,
                              std::uint32_t level, std::uint32_t first);
  std::uint32_t tree_union(std::uint32_t a, std::uint32_t b, std::uint32_t level);
  std::uint32_t tree_union_runs(std::uint32_t a, std::span<const RankRun> runs, std::uint32_t level,
                                std::uint64_t first);
  bool tree_within(std::uint32_t outer, std::uint32_t inner, std::uint32_t level) const;
  bool tree_holds_runs(std::uint32_t outer, std::span<const RankRun> runs, std::uint32_t level,
                       std::uint64_t first) const;
  // The first and one past the last rank of a non-empty tree.
  std::uint32_t tree_lo(std::uint32_t root) const;
  std::uint32_t tree_hi(std::uint32_t root) const;
  // Writes the runs of a tree at out; returns their count.
  std::size_t tree_runs(std::uint32_t root, RankRun* out) const;
  // The trees of every rank a tree of each level spans, which runs that
  // cover one take.
  void make_full_trees();
  std::uint32_t copy_tree(std::uint32_t id, std::uint32_t level, SetPool& to, std::vector<std::uint32_t>& blocks,
                          std::vector<std::uint32_t>& nodes) const;

  Chunks<RankRun> run_store_;
  // What a union needs of a block without reading its words: its members,
  // its runs as if none came from the block before, and its end bits.
  struct BlockShape {
    std::uint32_t ones;
    std::uint16_t runs;
    std::uint16_t first_bit : 1;
    std::uint16_t last_bit : 1;
  };
  std::vector<std::unique_ptr<std::uint64_t[]>> block_chunks_;
  std::vector<BlockShape> shapes_;  // by block id
  std::uint32_t block_count_ = 0;
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> block_by_hash_;
  std::vector<std::unique_ptr<TreeNode[]>> node_chunks_;  // never move
  std::uint32_t node_count_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint32_t> full_;  // by level
  std::vector<Entry> sets_;
  std::vector<NodeId> members_;  // by rank
  std::vector<RankRun> merge_scratch_[2];
  std::vector<std::uint64_t> word_scratch_;
};

}  // namespace zelkor::core::order
