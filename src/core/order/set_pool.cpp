#include "core/order/set_pool.hpp"

#include <algorithm>

namespace zelkor::core::order {

RankRun* SetPool::room(std::size_t n) {
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  if (room_ < n) {
    const std::size_t size = std::max(n, kChunk);
    chunks_.push_back(std::make_unique_for_overwrite<RankRun[]>(size));
    tail_ = chunks_.back().get();
    room_ = size;
  }
  return tail_;
}

void SetPool::reserve(std::size_t sets) { sets_.reserve(sets); }

SetId SetPool::commit(std::size_t n) {
  Entry e;
  e.runs = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < n; ++i) e.size += tail_[i].hi - tail_[i].lo;
  if (n == 1) {
    e.single = tail_[0];
  } else {
    e.data = tail_;
    tail_ += n;
    room_ -= n;
  }
  sets_.push_back(e);
  return count() - 1;
}

SetId SetPool::add_single(std::uint32_t rank) {
  Entry e;
  e.single = RankRun{rank, rank + 1};
  e.runs = 1;
  e.size = 1;
  sets_.push_back(e);
  return count() - 1;
}

std::vector<NodeId> SetPool::ids(SetId s) const {
  std::vector<NodeId> out;
  out.reserve(set_size(s));
  for_each(s, [&](NodeId v) { out.push_back(v); });
  return out;
}

// A run of inner must sit inside one run of outer, since the runs of outer
// never touch.
bool within(std::span<const RankRun> outer, std::span<const RankRun> inner) {
  std::size_t i = 0;
  for (const RankRun& r : inner) {
    while (i < outer.size() && outer[i].hi <= r.lo) ++i;
    if (i == outer.size() || outer[i].lo > r.lo || outer[i].hi < r.hi) return false;
  }
  return true;
}

namespace {

// Appends a run to the ascending runs ending at `end`, joining it to the
// last one when they overlap or touch.
RankRun* push_run(RankRun* begin, RankRun* end, RankRun r) {
  if (end != begin && r.lo <= end[-1].hi) {
    end[-1].hi = std::max(end[-1].hi, r.hi);
    return end;
  }
  *end = r;
  return end + 1;
}

RankRun* merge_runs(std::span<const RankRun> a, std::span<const RankRun> b, RankRun* out) {
  RankRun* end = out;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const bool take_a = j == b.size() || (i < a.size() && a[i].lo <= b[j].lo);
    end = push_run(out, end, take_a ? a[i++] : b[j++]);
  }
  return end;
}

}  // namespace

std::span<const RankRun> union_into_room(SetPool& pool, std::span<const SetId> sets,
                                       std::vector<RankRun> (&scratch)[2]) {
  std::size_t bound = 0;
  for (SetId s : sets) bound += pool.runs(s).size();
  RankRun* out = pool.room(bound);
  if (sets.size() <= 4) {
    std::span<const RankRun> merged = pool.runs(sets[0]);
    for (std::size_t i = 1; i < sets.size(); ++i) {
      RankRun* dst = out;
      if (i + 1 < sets.size()) {
        scratch[i % 2].resize(bound);
        dst = scratch[i % 2].data();
      }
      merged = {dst, merge_runs(merged, pool.runs(sets[i]), dst)};
    }
    return merged;
  }
  RankRun* end = out;
  for (SetId s : sets) {
    auto runs = pool.runs(s);
    end = std::copy(runs.begin(), runs.end(), end);
  }
  std::sort(out, end, [](const RankRun& x, const RankRun& y) { return x.lo < y.lo; });
  RankRun* joined = out;
  for (RankRun* r = out; r != end; ++r) joined = push_run(out, joined, *r);
  return {out, joined};
}

}  // namespace zelkor::core::order
