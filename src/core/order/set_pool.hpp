#pragma once
// Sets of node ids for the ordering metrics, and the few operations the
// metrics need on them. A set holds only members (the sources of one pass
// of the metrics), so it is stored as ascending runs of consecutive member
// ranks, a member's rank being its place among the members by id.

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

// Sets as ascending runs that never touch, so equal sets have equal runs,
// kept in chunks that never move. Runs of ranks rather than of ids: members
// scattered among other nodes (leaves among the nodes that feed them) are
// consecutive ranks, so a union of many members is often one run however
// the graph numbers its nodes. Sets are immutable once added and nodes share
// them by id; two ids may hold equal contents.
class SetPool {
 public:
  SetPool() { sets_.push_back(Entry{}); }  // set 0 is the empty set
  // The members' ids, ascending; set once, before any set is added.
  void set_members(std::vector<NodeId> ids) { members_ = std::move(ids); }

  // Runs of ranks. Valid until the next set is added.
  std::span<const RankRun> runs(SetId s) const noexcept {
    const Entry& e = sets_[s];
    return {e.runs == 1 ? &e.single : e.data, e.runs};
  }
  std::size_t set_size(SetId s) const noexcept { return sets_[s].size; }  // ids, not runs
  std::uint32_t count() const noexcept { return static_cast<std::uint32_t>(sets_.size()); }

  // Visits the ids of a set, ascending.
  template <class F>
  void for_each(SetId s, F&& f) const {
    for (const RankRun& r : runs(s)) {
      for (std::uint32_t rank = r.lo; rank < r.hi; ++rank) f(members_[rank]);
    }
  }
  std::vector<NodeId> ids(SetId s) const;
  void reserve(std::size_t sets);

  // Room for up to `n` runs after the last set; what is written there
  // becomes a set only through commit(), so a candidate can be built in
  // place and dropped.
  RankRun* room(std::size_t n);
  SetId commit(std::size_t n);
  SetId add_single(std::uint32_t rank);

 private:
  // A set of one run, the common case, keeps it in place of the pointer.
  struct Entry {
    union {
      const RankRun* data = nullptr;
      RankRun single;
    };
    std::uint32_t runs = 0;
    std::uint32_t size = 0;  // at most the node count
  };
  std::vector<std::unique_ptr<RankRun[]>> chunks_;
  RankRun* tail_ = nullptr;
  std::size_t room_ = 0;
  std::vector<Entry> sets_;
  std::vector<NodeId> members_;  // by rank
};

// Whether every id of `inner` lies in `outer`.
bool within(std::span<const RankRun> outer, std::span<const RankRun> inner);

// Writes the union of the sets into the pool's free room, ready for
// commit(): a few sets by successive merges (through `scratch`), many by
// sorting their runs.
std::span<const RankRun> union_into_room(SetPool& pool, std::span<const SetId> sets,
                                       std::vector<RankRun> (&scratch)[2]);

}  // namespace zelkor::core::order
