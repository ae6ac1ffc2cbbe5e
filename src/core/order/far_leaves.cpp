#include "core/order/far_leaves.hpp"

#include <algorithm>
#include <bit>

namespace zelkor::core::order {

FarLeaves::FarLeaves(const Graph& g, Metrics& m, std::uint64_t margin)
    : g_(g), m_(m), pool_(m.leaves.pool), awake_margin_(std::max<std::uint64_t>(margin, 2)) {
  const auto members = pool_.members();
  wake_level_ = m_.min_degree + awake_margin_;
  bool any = false;
  for (NodeId v : m_.non_root_leaves) any = any || m_.degree[v] > wake_level_;
  if (!any) return;
  sleeping_ = true;
  member_rank_ = ZeroArray<std::uint32_t>(g_.size);
  for (std::uint32_t r = 0; r < members.size(); ++r) member_rank_[members[r]] = r;
  // The places of each level, up to the one place at the sets' height.
  height_ = pool_.height();
  const auto blocks = static_cast<std::uint32_t>((members.size() + kBlockBits - 1) / kBlockBits);
  first_.assign(1, 0);
  for (std::uint32_t level = 0, count = blocks; level <= height_; ++level) {
    first_.push_back(first_.back() + count);
    count = (count + kFan - 1) / kFan;
  }
  const std::uint32_t places = first_.back();
  low_.assign(places, kNoneAsleep);
  pending_.assign(places, 0);
  awake_.assign(places, 0);
  owed_at_.resize(places);
  asleep_bits_.assign(std::size_t{blocks} * kBlockWords, 0);
  awake_bits_.assign(std::size_t{blocks} * kBlockWords, 0);
  owed_.assign(members.size(), 0);
  owed_epoch_.assign(members.size(), 0);
  asleep_at_ = ZeroArray<std::uint32_t>(g_.size);
  for (NodeId v : m_.non_root_leaves) {
    const std::uint32_t d = m_.degree[v];
    const std::uint32_t r = member_rank_[v];
    if (d <= wake_level_) {
      member_rank_[v] |= kCounted;
      set_awake(r);
      continue;
    }
    --m_.bucket_count[d];
    m_.degree[v] = 0;
    asleep_at_[v] = d;
    asleep_bits_[r / 64] |= std::uint64_t{1} << (r % 64);
    low_[r / kBlockBits] = std::min<std::int64_t>(low_[r / kBlockBits], d);
  }
  for (std::uint32_t level = 1; level <= height_; ++level) {
    for (std::uint32_t i = 0; i < first_[level + 1] - first_[level]; ++i) recompute(level, i);
  }
}

void FarLeaves::move(SetId leaves, std::uint32_t epoch, AwakeBlocks& awake) {
  const std::uint32_t root = pool_.tree(leaves);
  if (root != kNoBlock) {
    move_part(height_, 0, root, epoch, awake);
    return;
  }
  pool_.for_each_block(leaves, [&](std::uint32_t index, const std::uint64_t* words, std::uint32_t id) {
    move_block(index, words, id, epoch, awake);
    // The block's lowest degree went down beneath places that may still
    // hold pending moves.
    std::int64_t low = low_[index];
    for (std::uint32_t level = 1; level <= height_; ++level) {
      const std::uint32_t at = place(level, index >> (kFanBits * level));
      low -= pending_[at];
      if (low >= low_[at]) break;
      low_[at] = low;
    }
  });
}

// A part of the set at place i of level k: owed whole where it holds no
// leaf awake and nothing beneath is near the lowest degree, else handed to
// the parts below.
bool FarLeaves::move_part(std::uint32_t level, std::uint32_t i, std::uint32_t part, std::uint32_t epoch,
                          AwakeBlocks& awake) {
  if (level == 0) return move_block(i, pool_.block(part), part, epoch, awake);
  const std::uint32_t at = place(level, i);
  const bool asleep = holds_asleep(low_[at]);
  if (!asleep && awake_[at] == 0) return false;
  Owed* known = asleep ? find_owed(at, part) : nullptr;
  const bool clean = awake_[at] == 0 || (known != nullptr && known->clean);
  if (clean) {
    if (!asleep) return false;
    // As for a block: this move could bring a leaf to 2 at least.
    if (low_[at] > 3) {
      if (known != nullptr) {
        ++known->times;
        known->last_epoch = epoch;
      } else {
        add_owed(at, part, 1, epoch);
      }
      ++pending_[at];
      --low_[at];
      return false;
    }
  }
  push_ticks(level, i);
  const std::uint32_t first = i << kFanBits;
  bool met = false;
  for (std::uint32_t j = first; j < children_end(level, i); ++j) {
    const std::uint32_t below = pool_.part(part, j - first);
    if (below != kNoBlock) met = move_part(level - 1, j, below, epoch, awake) || met;
  }
  recompute(level, i);
  // Kept for the next root with this part here. A leaf wakes only when its
  // block settles, which first takes the entries of the places above it: no
  // entry outlives a wake beneath it.
  if (!met && holds_asleep(low_[at])) add_owed(at, part, 0, 0).clean = true;
  return met;
}

// Block `index` of the set has words `words`, of content id `id`, or
// kNoBlock for words made for the call.
bool FarLeaves::move_block(std::uint32_t index, const std::uint64_t* words, std::uint32_t id, std::uint32_t epoch,
                           AwakeBlocks& awake) {
  if (holds_asleep(low_[index])) {
    std::int64_t low = low_[index];
    for (std::uint32_t level = 1; level <= height_; ++level) low -= pending_[place(level, index >> (kFanBits * level))];
    // This move could bring a leaf to 2 at least; none may sleep that low.
    if (low <= 3) settle(index, wake_level_);
  }
  Owed* known = nullptr;
  if (holds_asleep(low_[index])) {
    --low_[index];
    if (id != kNoBlock) {
      known = &add_owed(index, id, 1, epoch);
    } else {
      // Words made for this call have no content to keep: owed leaf by leaf.
      const std::uint64_t* asleep = &asleep_bits_[std::size_t{index} * kBlockWords];
      for (std::uint32_t i = 0; i < kBlockWords; ++i) {
        for (std::uint64_t w = words[i] & asleep[i]; w != 0; w &= w - 1) {
          const std::uint32_t r = index * kBlockBits + i * 64 + static_cast<std::uint32_t>(std::countr_zero(w));
          ++owed_[r];
          owed_epoch_[r] = epoch;
        }
      }
    }
  }
  if (awake_[index] == 0 || (known != nullptr && known->clean)) return false;
  const std::uint64_t* up = &awake_bits_[std::size_t{index} * kBlockWords];
  std::uint64_t moving[kBlockWords];
  std::uint64_t any = 0;
  for (std::uint32_t i = 0; i < kBlockWords; ++i) {
    moving[i] = words[i] & up[i];
    any |= moving[i];
  }
  if (any != 0) {
    awake.block(index, moving);
    return true;
  }
  if (known != nullptr) known->clean = true;
  return false;
}

FarLeaves::Owed* FarLeaves::find_owed(std::uint32_t at, std::uint32_t part) {
  std::vector<Owed>& list = owed_at_[at];
  if (!list.empty() && list.back().part == part) return &list.back();
  const auto slot = owed_slot_.find((std::uint64_t{at} << 32) | part);
  return slot == owed_slot_.end() ? nullptr : &list[slot->second];
}

FarLeaves::Owed& FarLeaves::add_owed(std::uint32_t at, std::uint32_t part, std::uint32_t times, std::uint32_t epoch) {
  std::vector<Owed>& list = owed_at_[at];
  Owed* o = nullptr;
  // Mostly the part the root before owed here.
  if (!list.empty() && list.back().part == part) {
    o = &list.back();
  } else {
    const auto [slot, fresh] = owed_slot_.try_emplace((std::uint64_t{at} << 32) | part,
                                                      static_cast<std::uint32_t>(list.size()));
    if (fresh) return list.emplace_back(Owed{part, times, epoch});
    o = &list[slot->second];
  }
  o->times += times;
  o->last_epoch = std::max(o->last_epoch, epoch);
  return *o;
}

void FarLeaves::push_ticks(std::uint32_t level, std::uint32_t i) {
  const std::uint32_t at = place(level, i);
  const std::uint32_t ticks = pending_[at];
  if (ticks == 0) return;
  pending_[at] = 0;
  for (std::uint32_t j = i << kFanBits; j < children_end(level, i); ++j) {
    const std::uint32_t below = place(level - 1, j);
    low_[below] -= ticks;
    pending_[below] += level > 1 ? ticks : 0;
  }
}

void FarLeaves::push(std::uint32_t level, std::uint32_t i) {
  push_ticks(level, i);
  const std::uint32_t at = place(level, i);
  if (owed_at_[at].empty()) return;
  std::vector<Owed> list = std::move(owed_at_[at]);
  owed_at_[at].clear();
  const std::uint32_t first = i << kFanBits;
  for (const Owed& o : list) {
    owed_slot_.erase((std::uint64_t{at} << 32) | o.part);
    if (o.times == 0) continue;  // kept only for what it knew of the leaves awake
    for (std::uint32_t j = first; j < children_end(level, i); ++j) {
      const std::uint32_t below = pool_.part(o.part, j - first);
      // A place with none asleep has nothing to owe.
      if (below != kNoBlock && holds_asleep(low_[place(level - 1, j)])) {
        add_owed(place(level - 1, j), below, o.times, o.last_epoch);
      }
    }
  }
  list.clear();
  owed_at_[at] = std::move(list);  // its room, for the next entries here
}

void FarLeaves::recompute(std::uint32_t level, std::uint32_t i) {
  std::int64_t low = kNoneAsleep;
  for (std::uint32_t j = i << kFanBits; j < children_end(level, i); ++j) low = std::min(low, low_[place(level - 1, j)]);
  const std::uint32_t at = place(level, i);
  low_[at] = low - pending_[at];
}

// A leaf awake from now on until it is numbered.
void FarLeaves::set_awake(std::uint32_t rank) {
  awake_bits_[rank / 64] |= std::uint64_t{1} << (rank % 64);
  const std::uint32_t block = rank / kBlockBits;
  for (std::uint32_t level = 0; level <= height_; ++level) ++awake_[place(level, block >> (kFanBits * level))];
}

void FarLeaves::settle(std::uint32_t index, std::uint64_t level) {
  for (std::uint32_t k = height_; k > 0; --k) push(k, index >> (kFanBits * k));
  settle_block(index, level);
  for (std::uint32_t k = 1; k <= height_; ++k) recompute(k, index >> (kFanBits * k));
}

void FarLeaves::settle_down(std::uint32_t level, std::uint32_t i, std::int64_t lowest, std::uint64_t wake_level) {
  if (level == 0) {
    settle_block(i, wake_level);
    return;
  }
  push(level, i);
  for (std::uint32_t j = i << kFanBits; j < children_end(level, i); ++j) {
    if (low_[place(level - 1, j)] <= lowest) settle_down(level - 1, j, lowest, wake_level);
  }
  recompute(level, i);
}

// Applies what block `index` owes its sleeping leaves, the places above
// having handed theirs down; those now at or below `level` wake, the rest
// sleep on at their settled degrees.
void FarLeaves::settle_block(std::uint32_t index, std::uint64_t level) {
  std::uint64_t* asleep = &asleep_bits_[std::size_t{index} * kBlockWords];
  const std::uint32_t base = index * kBlockBits;
  for (const Owed& o : owed_at_[index]) {
    const std::uint64_t* words = pool_.block(o.part);
    for (std::uint32_t i = 0; i < kBlockWords; ++i) {
      for (std::uint64_t w = words[i] & asleep[i]; w != 0; w &= w - 1) {
        const std::uint32_t r = base + i * 64 + static_cast<std::uint32_t>(std::countr_zero(w));
        owed_[r] += o.times;
        owed_epoch_[r] = std::max(owed_epoch_[r], o.last_epoch);
      }
    }
    owed_slot_.erase((std::uint64_t{index} << 32) | o.part);
  }
  owed_at_[index].clear();
  std::int64_t low = kNoneAsleep;
  const auto members = pool_.members();
  for (std::uint32_t i = 0; i < kBlockWords; ++i) {
    for (std::uint64_t w = asleep[i]; w != 0; w &= w - 1) {
      const std::uint32_t r = base + i * 64 + static_cast<std::uint32_t>(std::countr_zero(w));
      const NodeId v = members[r];
      const std::uint32_t d = asleep_at_[v] - owed_[r];
      asleep_at_[v] = d;
      if (owed_[r] != 0) {
        // Its last move was its arrival at d.
        m_.buckets.stamp(v, (std::uint64_t{owed_epoch_[r]} << 32) | r);
        owed_[r] = 0;
        owed_epoch_[r] = 0;
      }
      if (d <= level) {
        wake(v, r);
      } else {
        low = std::min<std::int64_t>(low, d);
      }
    }
  }
  low_[index] = low;
}

// A settled sleeping leaf rejoins the degree counts.
void FarLeaves::wake(NodeId v, std::uint32_t r) {
  const std::uint32_t d = asleep_at_[v];
  asleep_at_[v] = 0;
  asleep_bits_[r / 64] &= ~(std::uint64_t{1} << (r % 64));
  member_rank_[v] |= kCounted;
  set_awake(r);
  m_.degree[v] = d;
  ++m_.bucket_count[d];
  m_.min_degree = std::min<std::uint64_t>(m_.min_degree, d);
  m_.buckets.append(d, v, g_.has(v, flag::reachable), m_.buckets.seq(v));
}

// v, asleep or counted awake, is about to be numbered: its count must stand
// at its degree, and it moves no more.
void FarLeaves::numbering(NodeId v) {
  const std::uint32_t r = member_rank_[v] & ~kCounted;
  if (asleep_at_[v] != 0) {
    settle(r / kBlockBits, wake_level_);
    if (asleep_at_[v] != 0) wake(v, r);
  }
  member_rank_[v] &= ~kCounted;
  awake_bits_[r / 64] &= ~(std::uint64_t{1} << (r % 64));
  for (std::uint32_t level = 0; level <= height_; ++level) --awake_[place(level, r / kBlockBits >> (kFanBits * level))];
}

void FarLeaves::wake_all() {
  if (!sleeping_) return;
  settle_down(height_, 0, kNoneAsleep / 2 - 1, std::numeric_limits<std::uint64_t>::max());
  sleeping_ = false;
}

// The degree the target choice would settle on among the leaves awake.
std::uint64_t FarLeaves::lowest_awake(std::uint64_t offset) const {
  std::uint64_t d = m_.min_degree;
  if (d == m_.max_degree) return d;
  while (!(d > offset && m_.count_at(d) != 0)) {
    if (++d == m_.max_degree) break;
    if (d >= m_.bucket_count.size()) return m_.max_degree;
  }
  return d;
}

void FarLeaves::wake_down_to_target(std::uint64_t offset) {
  while (sleeping_) {
    const std::uint64_t lowest = lowest_awake(offset);
    wake_level_ = lowest + awake_margin_;
    if (low_[place(height_, 0)] > static_cast<std::int64_t>(lowest)) return;
    settle_down(height_, 0, static_cast<std::int64_t>(lowest), wake_level_);
  }
}

}  // namespace zelkor::core::order
