#pragma once
// Sets of node ids for the ordering metrics, and the few operations the
// metrics need on them. A set holds only members (the sources of one pass
// of the metrics) and is stored by the members' ranks, a member's rank being
// its place among the members by id: as ascending runs of consecutive ranks,
// or, where that is smaller, as a bitmap over the ranks it spans. Runs suit
// sets that cover stretches of members (the roots under one branch of a
// tree, every leaf behind a node); a bitmap suits sets that take about every
// other member over a long stretch, as the roots and leaves of graphs whose
// roots lie scattered do, where runs would take a rank pair per member or
// two.

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

// Sets are immutable once added and nodes share them by id; two ids may hold
// equal contents. Their storage comes in chunks that never move.
class SetPool {
 public:
  SetPool() { sets_.push_back(Entry{}); }  // set 0 is the empty set
  // The members' ids, ascending; set once, before any set is added.
  void set_members(std::vector<NodeId> ids) { members_ = std::move(ids); }

  std::size_t set_size(SetId s) const noexcept { return sets_[s].size; }
  std::uint32_t count() const noexcept { return static_cast<std::uint32_t>(sets_.size()); }

  // Visits the ids of a set, ascending.
  template <class F>
  void for_each(SetId s, F&& f) const {
    const Entry& e = sets_[s];
    if (is_bitmap(e)) {
      const std::uint64_t* words = bitmap_words(e);
      for (std::uint32_t i = 0; i < word_count(e); ++i) {
        const std::uint32_t base = (first_word(e) + i) * 64;
        for (std::uint64_t w = words[i]; w != 0; w &= w - 1) f(members_[base + std::countr_zero(w)]);
      }
      return;
    }
    for (const RankRun& r : runs(e)) {
      for (std::uint32_t rank = r.lo; rank < r.hi; ++rank) f(members_[rank]);
    }
  }
  std::vector<NodeId> ids(SetId s) const;
  void reserve(std::size_t sets);

  SetId add_single(std::uint32_t rank);
  // A new set of every id in the given sets.
  SetId add_union(std::span<const SetId> sets);
  // Whether every id of `inner` lies in `outer`.
  bool within(SetId outer, SetId inner) const;

 private:
  // As small as a set of one run allows: there is one per node or two.
  struct Entry {
    union {
      const RankRun* data = nullptr;
      RankRun single;  // a set of one run, the common case, keeps it here
      const std::uint64_t* words;  // of a bitmap: the index of its first word, then the words
    };
    std::uint32_t count = 0;  // runs, or words of a bitmap with kBitmap set
    std::uint32_t size = 0;   // ids; at most the node count
  };
  static constexpr std::uint32_t kBitmap = std::uint32_t{1} << 31;
  static bool is_bitmap(const Entry& e) noexcept { return (e.count & kBitmap) != 0; }
  static std::uint32_t word_count(const Entry& e) noexcept { return e.count & ~kBitmap; }
  // Index of the bitmap's first word, counted from rank 0.
  static std::uint32_t first_word(const Entry& e) noexcept { return static_cast<std::uint32_t>(e.words[0]); }
  static const std::uint64_t* bitmap_words(const Entry& e) noexcept { return e.words + 1; }

  static std::span<const RankRun> runs(const Entry& e) noexcept {
    return {e.count == 1 ? &e.single : e.data, e.count};
  }
  std::span<const RankRun> runs(SetId s) const noexcept { return runs(sets_[s]); }
  RankRun* run_room(std::size_t n);
  std::uint64_t* word_room(std::size_t n);
  SetId commit_runs(std::size_t n);
  SetId commit_bitmap(std::span<const std::uint64_t> words, std::uint32_t first);
  SetId union_of_runs(std::span<const SetId> sets);

  std::vector<std::unique_ptr<RankRun[]>> run_chunks_;
  RankRun* run_tail_ = nullptr;
  std::size_t run_left_ = 0;
  std::vector<std::unique_ptr<std::uint64_t[]>> word_chunks_;
  std::uint64_t* word_tail_ = nullptr;
  std::size_t word_left_ = 0;
  std::vector<Entry> sets_;
  std::vector<NodeId> members_;  // by rank
  std::vector<RankRun> merge_scratch_[2];
  std::vector<std::uint64_t> word_scratch_;
};

}  // namespace zelkor::core::order
