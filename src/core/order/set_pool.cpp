#include "core/order/set_pool.hpp"

#include <algorithm>
#include <bit>

namespace zelkor::core::order {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

// The bits set in a word, by hand: the build targets processors that may
// lack the instruction, and the library call in its place costs more.
std::uint32_t ones(std::uint64_t x) noexcept {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// Bits a to b (b not included) of a word, 0 <= a < b <= 64.
std::uint64_t bits(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t below_b = b == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << b) - 1;
  return below_b & ~((std::uint64_t{1} << a) - 1);
}

// Calls f(word index, mask) for the words that ranks lo to hi (hi not
// included) touch, counted from rank 0.
template <class F>
void for_words(std::uint32_t lo, std::uint32_t hi, F&& f) {
  while (lo < hi) {
    const std::uint32_t word = lo / 64;
    const std::uint32_t end = std::min(hi, (word + 1) * 64);
    f(word, bits(lo - word * 64, end - word * 64));
    lo = end;
  }
}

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

// A run of inner must sit inside one run of outer, since the runs of outer
// never touch.
bool runs_within(std::span<const RankRun> outer, std::span<const RankRun> inner) {
  std::size_t i = 0;
  for (const RankRun& r : inner) {
    while (i < outer.size() && outer[i].hi <= r.lo) ++i;
    if (i == outer.size() || outer[i].lo > r.lo || outer[i].hi < r.hi) return false;
  }
  return true;
}

}  // namespace

RankRun* SetPool::run_room(std::size_t n) {
  if (run_left_ < n) {
    const std::size_t size = std::max(n, kChunk);
    run_chunks_.push_back(std::make_unique_for_overwrite<RankRun[]>(size));
    run_tail_ = run_chunks_.back().get();
    run_left_ = size;
  }
  return run_tail_;
}

std::uint64_t* SetPool::word_room(std::size_t n) {
  if (word_left_ < n) {
    const std::size_t size = std::max(n, kChunk);
    word_chunks_.push_back(std::make_unique_for_overwrite<std::uint64_t[]>(size));
    word_tail_ = word_chunks_.back().get();
    word_left_ = size;
  }
  return word_tail_;
}

void SetPool::reserve(std::size_t sets) { sets_.reserve(sets); }

// The n runs written at the run room become a set.
SetId SetPool::commit_runs(std::size_t n) {
  Entry e;
  e.count = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < n; ++i) e.size += run_tail_[i].hi - run_tail_[i].lo;
  if (n == 1) {
    e.single = run_tail_[0];
  } else {
    e.data = run_tail_;
    run_tail_ += n;
    run_left_ -= n;
  }
  sets_.push_back(e);
  return count() - 1;
}

// Words whose first and last are not zero.
SetId SetPool::commit_bitmap(std::span<const std::uint64_t> words, std::uint32_t first) {
  Entry e;
  e.count = static_cast<std::uint32_t>(words.size()) | kBitmap;
  std::uint64_t* out = word_room(words.size() + 1);
  out[0] = first;
  for (std::size_t i = 0; i < words.size(); ++i) {
    out[i + 1] = words[i];
    e.size += ones(words[i]);
  }
  e.words = out;
  word_tail_ += words.size() + 1;
  word_left_ -= words.size() + 1;
  sets_.push_back(e);
  return count() - 1;
}

SetId SetPool::add_single(std::uint32_t rank) {
  Entry e;
  e.single = RankRun{rank, rank + 1};
  e.count = 1;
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

// A few sets by successive merges, many by sorting their runs.
SetId SetPool::union_of_runs(std::span<const SetId> sets) {
  std::size_t bound = 0;
  for (SetId s : sets) bound += runs(s).size();
  RankRun* out = run_room(bound);
  if (sets.size() <= 4) {
    std::span<const RankRun> merged = runs(sets[0]);
    for (std::size_t i = 1; i < sets.size(); ++i) {
      RankRun* dst = out;
      if (i + 1 < sets.size()) {
        merge_scratch_[i % 2].resize(bound);
        dst = merge_scratch_[i % 2].data();
      }
      merged = {dst, merge_runs(merged, runs(sets[i]), dst)};
    }
    if (merged.data() != out) std::copy(merged.begin(), merged.end(), out);  // one set alone
    return commit_runs(merged.size());
  }
  RankRun* end = out;
  for (SetId s : sets) {
    auto r = runs(s);
    end = std::copy(r.begin(), r.end(), end);
  }
  std::sort(out, end, [](const RankRun& x, const RankRun& y) { return x.lo < y.lo; });
  RankRun* joined = out;
  for (RankRun* r = out; r != end; ++r) joined = push_run(out, joined, *r);
  return commit_runs(static_cast<std::size_t>(joined - out));
}

SetId SetPool::add_union(std::span<const SetId> sets) {
  // The ranks the union spans, and whether runs alone can make it small.
  std::uint32_t lo = ~std::uint32_t{0}, hi = 0;
  std::size_t total_runs = 0;
  bool all_runs = true;
  for (SetId s : sets) {
    const Entry& e = sets_[s];
    if (e.size == 0) continue;
    if (is_bitmap(e)) {
      all_runs = false;
      const std::uint64_t* w = bitmap_words(e);
      const std::uint32_t n = word_count(e);
      lo = std::min<std::uint32_t>(lo, first_word(e) * 64 + std::countr_zero(w[0]));
      hi = std::max<std::uint32_t>(hi, (first_word(e) + n) * 64 - std::countl_zero(w[n - 1]));
    } else {
      const auto r = runs(e);
      total_runs += r.size();
      lo = std::min(lo, r.front().lo);
      hi = std::max(hi, r.back().hi);
    }
  }
  if (hi == 0) return commit_runs(0);
  const std::uint32_t first = lo / 64;
  const std::size_t span = (hi - 1) / 64 - first + 1;
  // The union has no more runs than its parts.
  if (all_runs && total_runs <= span) return union_of_runs(sets);

  auto& words = word_scratch_;
  words.assign(span, 0);
  for (SetId s : sets) {
    const Entry& e = sets_[s];
    if (is_bitmap(e)) {
      const std::uint64_t* w = bitmap_words(e);
      for (std::uint32_t i = 0; i < word_count(e); ++i) words[first_word(e) + i - first] |= w[i];
    } else {
      for (const RankRun& r : runs(e)) {
        for_words(r.lo, r.hi, [&](std::uint32_t w, std::uint64_t mask) { words[w - first] |= mask; });
      }
    }
  }
  std::size_t run_count = 0;
  std::uint64_t carry = 0;  // top bit of the word before
  for (std::uint64_t w : words) {
    run_count += ones(w & ~((w << 1) | carry));
    carry = w >> 63;
  }
  if (run_count > span) return commit_bitmap(words, first);

  // As runs: each word read for where its runs open and close.
  RankRun* out = run_room(run_count);
  std::size_t n = 0;
  bool open = false;
  for (std::size_t i = 0; i < span; ++i) {
    const std::uint64_t w = words[i];
    const std::uint32_t base = static_cast<std::uint32_t>((first + i) * 64);
    std::uint32_t at = 0;
    while (at < 64) {
      const std::uint64_t ahead = (open ? ~w : w) >> at;
      if (ahead == 0) break;
      at += static_cast<std::uint32_t>(std::countr_zero(ahead));
      if (open) {
        out[n++].hi = base + at;
      } else {
        out[n].lo = base + at;
      }
      open = !open;
    }
  }
  if (open) out[n++].hi = static_cast<std::uint32_t>((first + span) * 64);
  return commit_runs(n);
}

bool SetPool::within(SetId outer, SetId inner) const {
  const Entry& o = sets_[outer];
  const Entry& in = sets_[inner];
  if (in.size == 0) return true;
  if (in.size > o.size) return false;
  if (!is_bitmap(o) && !is_bitmap(in)) return runs_within(runs(o), runs(in));
  // The word of outer at index w from rank 0; 0 outside its bitmap.
  auto outer_word = [&](std::uint32_t w) -> std::uint64_t {
    return w >= first_word(o) && w - first_word(o) < word_count(o) ? bitmap_words(o)[w - first_word(o)] : 0;
  };
  if (is_bitmap(o) && !is_bitmap(in)) {
    for (const RankRun& r : runs(in)) {
      bool ok = true;
      for_words(r.lo, r.hi, [&](std::uint32_t w, std::uint64_t mask) { ok = ok && (mask & ~outer_word(w)) == 0; });
      if (!ok) return false;
    }
    return true;
  }
  const std::uint64_t* inner_words = bitmap_words(in);
  if (is_bitmap(o)) {
    for (std::uint32_t i = 0; i < word_count(in); ++i) {
      if ((inner_words[i] & ~outer_word(first_word(in) + i)) != 0) return false;
    }
    return true;
  }
  // Outer as runs, inner as a bitmap: each word of inner against the runs of
  // outer that reach into it.
  const auto outer_runs = runs(o);
  std::size_t j = 0;
  for (std::uint32_t i = 0; i < word_count(in); ++i) {
    const std::uint64_t w = inner_words[i];
    if (w == 0) continue;
    const std::uint32_t base = (first_word(in) + i) * 64;
    while (j < outer_runs.size() && outer_runs[j].hi <= base) ++j;
    std::uint64_t covered = 0;
    for (std::size_t k = j; k < outer_runs.size() && outer_runs[k].lo < base + 64; ++k) {
      covered |= bits(std::max(outer_runs[k].lo, base) - base, std::min(outer_runs[k].hi, base + 64) - base);
    }
    if ((w & ~covered) != 0) return false;
  }
  return true;
}

}  // namespace zelkor::core::order
