#include "core/order/far_leaves.hpp"

#include <algorithm>
#include <bit>

namespace zelkor::core::order {

FarLeaves::FarLeaves(const Graph& g, Metrics& m, std::uint64_t margin)
    : g_(g), m_(m), awake_margin_(std::max<std::uint64_t>(margin, 2)) {
  const auto members = m_.leaves.pool.members();
  wake_level_ = m_.min_degree + awake_margin_;
  bool any = false;
  for (NodeId v : m_.non_root_leaves) any = any || m_.degree[v] > wake_level_;
  if (!any) return;
  sleeping_ = true;
  member_rank_ = ZeroArray<std::uint32_t>(g_.size);
  for (std::uint32_t r = 0; r < members.size(); ++r) member_rank_[members[r]] = r;
  blocks_.resize((members.size() + kBlockBits - 1) / kBlockBits);
  asleep_bits_.assign(blocks_.size() * kBlockWords, 0);
  owed_.assign(members.size(), 0);
  owed_epoch_.assign(members.size(), 0);
  asleep_at_ = ZeroArray<std::uint32_t>(g_.size);
  for (NodeId v : m_.non_root_leaves) {
    const std::uint32_t d = m_.degree[v];
    if (d <= wake_level_) continue;
    --m_.bucket_count[d];
    m_.degree[v] = 0;
    asleep_at_[v] = d;
    const std::uint32_t r = member_rank_[v];
    asleep_bits_[r / 64] |= std::uint64_t{1} << (r % 64);
    LeafBlock& b = blocks_[r / kBlockBits];
    b.min_asleep = std::min(b.min_asleep, d);
  }
}

const std::uint64_t* FarLeaves::owe(std::uint32_t index, const std::uint64_t* words, std::uint32_t id,
                                    std::uint32_t epoch) {
  LeafBlock& b = blocks_[index];
  if (b.min_asleep == kNoneAsleep) return nullptr;
  // This move could bring a leaf to 2 at least; none may sleep that low.
  if (lowest_possible(b) <= 3) settle(index, wake_level_);
  if (b.min_asleep == kNoneAsleep) return nullptr;
  const std::uint64_t* asleep = &asleep_bits_[std::size_t{index} * kBlockWords];
  ++b.ticks;
  if (id != kNoBlock) {
    const auto [at, fresh] = owed_slot_.try_emplace((std::uint64_t{index} << 32) | id,
                                                    static_cast<std::uint32_t>(b.owed.size()));
    if (fresh) {
      b.owed.push_back(Owed{id, 1, epoch});
    } else {
      ++b.owed[at->second].times;
      b.owed[at->second].last_epoch = epoch;
    }
    return asleep;
  }
  // Words made for this call have no content to keep: owed leaf by leaf.
  for (std::uint32_t i = 0; i < kBlockWords; ++i) {
    for (std::uint64_t w = words[i] & asleep[i]; w != 0; w &= w - 1) {
      const std::uint32_t r = index * kBlockBits + i * 64 + static_cast<std::uint32_t>(std::countr_zero(w));
      ++owed_[r];
      owed_epoch_[r] = epoch;
    }
  }
  return asleep;
}

// Applies what block `index` owes its sleeping leaves; those now at or
// below `level` wake, the rest sleep on at their settled degrees.
void FarLeaves::settle(std::uint32_t index, std::uint64_t level) {
  LeafBlock& b = blocks_[index];
  std::uint64_t* asleep = &asleep_bits_[std::size_t{index} * kBlockWords];
  const std::uint32_t base = index * kBlockBits;
  for (const Owed& o : b.owed) {
    const std::uint64_t* words = m_.leaves.pool.block(o.block);
    for (std::uint32_t i = 0; i < kBlockWords; ++i) {
      for (std::uint64_t w = words[i] & asleep[i]; w != 0; w &= w - 1) {
        const std::uint32_t r = base + i * 64 + static_cast<std::uint32_t>(std::countr_zero(w));
        owed_[r] += o.times;
        owed_epoch_[r] = std::max(owed_epoch_[r], o.last_epoch);
      }
    }
    owed_slot_.erase((std::uint64_t{index} << 32) | o.block);
  }
  b.owed.clear();
  b.settled_ticks = b.ticks;
  b.min_asleep = kNoneAsleep;
  const auto members = m_.leaves.pool.members();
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
        b.min_asleep = std::min(b.min_asleep, d);
      }
    }
  }
}

// A settled sleeping leaf rejoins the degree counts.
void FarLeaves::wake(NodeId v, std::uint32_t r) {
  const std::uint32_t d = asleep_at_[v];
  asleep_at_[v] = 0;
  asleep_bits_[r / 64] &= ~(std::uint64_t{1} << (r % 64));
  m_.degree[v] = d;
  ++m_.bucket_count[d];
  m_.min_degree = std::min<std::uint64_t>(m_.min_degree, d);
  m_.buckets.append(d, v, g_.has(v, flag::reachable), m_.buckets.seq(v));
}

// v, asleep, is about to be numbered: its count must stand at its degree.
void FarLeaves::wake_now(NodeId v) {
  const std::uint32_t r = member_rank_[v];
  settle(r / kBlockBits, wake_level_);
  if (asleep_at_[v] != 0) wake(v, r);
}

void FarLeaves::wake_all() {
  if (!sleeping_) return;
  for (std::uint32_t i = 0; i < blocks_.size(); ++i) {
    if (blocks_[i].min_asleep != kNoneAsleep) settle(i, std::numeric_limits<std::uint64_t>::max());
  }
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
    bool settled = false;
    for (std::uint32_t i = 0; i < blocks_.size(); ++i) {
      const LeafBlock& b = blocks_[i];
      if (b.min_asleep == kNoneAsleep || lowest_possible(b) > static_cast<std::int64_t>(lowest)) continue;
      settle(i, wake_level_);
      settled = true;
    }
    if (!settled) return;
  }
}

}  // namespace zelkor::core::order
