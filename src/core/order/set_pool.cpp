#include "core/order/set_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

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

std::uint32_t block_ones(const std::uint64_t* words) noexcept {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < kBlockWords; ++i) n += ones(words[i]);
  return n;
}

std::uint64_t block_hash(const std::uint64_t* words) noexcept {
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  for (std::uint32_t i = 0; i < kBlockWords; ++i) h = std::rotl((h ^ words[i]) * 0xff51afd7ed558ccdull, 29);
  return h ^ (h >> 32);
}

bool same_words(const std::uint64_t* a, const std::uint64_t* b) noexcept {
  return std::memcmp(a, b, kBlockWords * sizeof(std::uint64_t)) == 0;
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

// Appends the runs of nwords words whose first bit is rank `first` to the
// n runs at out; a run still open at the end stays open (its hi unset).
std::size_t append_runs(const std::uint64_t* words, std::uint32_t nwords, std::uint32_t first,
                        RankRun* out, std::size_t n, bool& open) {
  for (std::uint32_t i = 0; i < nwords; ++i) {
    const std::uint64_t w = words[i];
    const std::uint32_t base = first + i * 64;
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
  return n;
}

}  // namespace

template <class T>
T* Chunks<T>::room(std::size_t n) {
  if (left_ < n) {
    const std::size_t size = std::max(n, kChunk);
    chunks_.push_back(std::make_unique_for_overwrite<T[]>(size));
    tail_ = chunks_.back().get();
    left_ = size;
    bytes_ += size * sizeof(T);
  }
  return tail_;
}

template class Chunks<RankRun>;
template class Chunks<BlockRef>;

void SetPool::reserve(std::size_t sets) { sets_.reserve(sets); }

std::size_t SetPool::bytes() const noexcept {
  return run_store_.bytes() + ref_store_.bytes() +
         block_chunks_.size() * std::size_t{kChunkBlocks} * kBlockWords * sizeof(std::uint64_t) +
         shapes_.capacity() * sizeof(BlockShape) + sets_.capacity() * sizeof(Entry) +
         block_by_hash_.size() * 2 * sizeof(std::uint64_t);
}

// The n runs written at the run room become a set.
SetId SetPool::commit_runs(std::size_t n) {
  Entry e;
  RankRun* at = run_store_.tail();
  e.count = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < n; ++i) e.size += at[i].hi - at[i].lo;
  if (n == 1) {
    e.single = at[0];
  } else {
    e.data = at;
    run_store_.take(n);
  }
  sets_.push_back(e);
  return count() - 1;
}

SetId SetPool::commit_blocks(std::span<const BlockRef> refs, std::size_t size) {
  BlockRef* at = ref_store_.room(refs.size());
  std::copy(refs.begin(), refs.end(), at);
  ref_store_.take(refs.size());
  Entry e;
  e.blocks = at;
  e.count = static_cast<std::uint32_t>(refs.size()) | kBlocked;
  e.size = static_cast<std::uint32_t>(size);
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

std::uint32_t SetPool::new_block(const std::uint64_t* words) {
  if (block_count_ % kChunkBlocks == 0) {
    block_chunks_.push_back(std::make_unique_for_overwrite<std::uint64_t[]>(std::size_t{kChunkBlocks} * kBlockWords));
  }
  std::uint64_t* out = block_chunks_.back().get() + std::size_t{block_count_ % kChunkBlocks} * kBlockWords;
  std::copy(words, words + kBlockWords, out);
  BlockShape shape{block_ones(words), 0, static_cast<std::uint16_t>(words[0] & 1),
                   static_cast<std::uint16_t>(words[kBlockWords - 1] >> 63)};
  std::uint64_t carry = 0;
  for (std::uint32_t i = 0; i < kBlockWords; ++i) {
    shape.runs += ones(words[i] & ~((words[i] << 1) | carry));
    carry = words[i] >> 63;
  }
  shapes_.push_back(shape);
  return block_count_++;
}

std::uint32_t SetPool::intern(const std::uint64_t* words) {
  const auto [it, fresh] = block_by_hash_.try_emplace(block_hash(words), block_count_);
  if (fresh) return new_block(words);
  // A clash of hashes keeps its own copy.
  return same_words(block_words(it->second), words) ? it->second : new_block(words);
}

// A few sets by successive merges, many by sorting their runs.
SetId SetPool::union_of_runs(std::span<const SetId> sets) {
  std::size_t bound = 0;
  for (SetId s : sets) bound += runs(s).size();
  RankRun* out = run_store_.room(bound);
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

// Block by block: a block that every part holding it holds alike is shared
// as it is, and so is a union equal to one of the parts' blocks. The result
// becomes runs when they take no more room than a bitmap over ranks lo to hi.
SetId SetPool::union_of_blocks(std::span<const SetId> sets, std::uint32_t lo, std::uint32_t hi) {
  auto& cursors = cursor_scratch_;
  cursors.clear();
  for (SetId s : sets) {
    if (sets_[s].size != 0) cursors.emplace_back(*this, sets_[s]);
  }
  auto& parts = part_scratch_;
  // Blocks of the union as block ids, or as kFresh and a place in `fresh`
  // for contents no part has: those are stored only if the union stays a
  // bitmap.
  auto& out = ref_scratch_;
  out.clear();
  auto& fresh = word_scratch_;
  fresh.clear();
  std::size_t run_count = 0, size = 0;
  std::uint32_t carry = 0;  // top bit of the block before, when adjacent
  while (true) {
    std::uint32_t b = kNoBlock;
    for (const Cursor& c : cursors) {
      if (!c.done()) b = std::min(b, c.index());
    }
    if (b == kNoBlock) break;
    parts.clear();
    bool alike = true;
    for (Cursor& c : cursors) {
      if (c.done() || c.index() != b) continue;
      std::uint32_t id;
      const std::uint64_t* words = c.take(id);
      alike = alike && id != kNoBlock && (parts.empty() || parts[0].first == id);
      parts.emplace_back(id, words);
    }
    std::uint32_t id = parts[0].first;
    if (!out.empty() && out.back().index + 1 != b) carry = 0;
    if (!alike) {
      const std::size_t at = fresh.size();
      fresh.resize(at + kBlockWords, 0);
      std::uint64_t* merged = &fresh[at];
      for (const auto& [part_id, words] : parts) {
        for (std::uint32_t i = 0; i < kBlockWords; ++i) merged[i] |= words[i];
      }
      const auto same = std::find_if(parts.begin(), parts.end(), [&](const auto& p) {
        return p.first != kNoBlock && same_words(p.second, merged);
      });
      if (same != parts.end()) {
        id = same->first;
        fresh.resize(at);
      } else {
        id = kFresh | static_cast<std::uint32_t>(at / kBlockWords);
        for (std::uint32_t i = 0; i < kBlockWords; ++i) {
          run_count += ones(merged[i] & ~((merged[i] << 1) | carry));
          carry = static_cast<std::uint32_t>(merged[i] >> 63);
        }
        size += block_ones(merged);
        out.push_back(BlockRef{b, id});
        continue;
      }
    }
    const BlockShape& shape = shapes_[id];
    // A run going on from the block before starts nothing here.
    run_count += shape.runs - (carry & shape.first_bit);
    carry = shape.last_bit;
    size += shape.ones;
    out.push_back(BlockRef{b, id});
  }
  auto words_of = [&](std::uint32_t id) {
    return (id & kFresh) != 0 ? &fresh[std::size_t{id & ~kFresh} * kBlockWords] : block_words(id);
  };

  const std::size_t span = (hi - 1) / 64 - lo / 64 + 1;
  if (run_count > span) {
    for (BlockRef& ref : out) {
      if ((ref.block & kFresh) != 0) ref.block = intern(words_of(ref.block));
    }
    return commit_blocks(out, size);
  }

  // As runs: each word read for where its runs open and close.
  RankRun* runs_out = run_store_.room(run_count);
  std::size_t n = 0;
  bool open = false;
  std::uint32_t open_until = 0;  // end of the last block read
  for (const BlockRef& ref : out) {
    const std::uint32_t first = ref.index * kBlockBits;
    if (open && open_until != first) {
      runs_out[n++].hi = open_until;
      open = false;
    }
    n = append_runs(words_of(ref.block), kBlockWords, first, runs_out, n, open);
    open_until = first + kBlockBits;
  }
  if (open) runs_out[n++].hi = open_until;
  return commit_runs(n);
}

SetId SetPool::add_union(std::span<const SetId> sets) {
  // The ranks the union spans, and whether runs alone can make it small.
  std::uint32_t lo = ~std::uint32_t{0}, hi = 0;
  std::size_t total_runs = 0;
  bool all_runs = true;
  for (SetId s : sets) {
    const Entry& e = sets_[s];
    if (e.size == 0) continue;
    if (is_blocked(e)) {
      all_runs = false;
      const auto r = refs(e);
      const std::uint64_t* first = block_words(r.front().block);
      std::uint32_t i = 0;
      while (first[i] == 0) ++i;
      lo = std::min<std::uint32_t>(lo, r.front().index * kBlockBits + i * 64 + std::countr_zero(first[i]));
      const std::uint64_t* last = block_words(r.back().block);
      i = kBlockWords - 1;
      while (last[i] == 0) --i;
      hi = std::max<std::uint32_t>(hi, r.back().index * kBlockBits + (i + 1) * 64 - std::countl_zero(last[i]));
    } else {
      const auto r = runs(e);
      total_runs += r.size();
      lo = std::min(lo, r.front().lo);
      hi = std::max(hi, r.back().hi);
    }
  }
  if (hi == 0) return commit_runs(0);
  const std::size_t span = (hi - 1) / 64 - lo / 64 + 1;
  if (!all_runs) return union_of_blocks(sets, lo, hi);
  // The union has no more runs than its parts.
  if (total_runs <= span) return union_of_runs(sets);

  // Runs alone, as words over the blocks they span: mostly a few runs close
  // together, which stay runs.
  const std::uint32_t first_block = lo / kBlockBits;
  const std::uint32_t blocks = (hi - 1) / kBlockBits - first_block + 1;
  auto& words = word_scratch_;
  words.assign(std::size_t{blocks} * kBlockWords, 0);
  const std::uint32_t origin = first_block * kBlockBits;
  for (SetId s : sets) {
    for (const RankRun& r : runs(s)) set_ranks(words.data(), r.lo - origin, r.hi - origin);
  }
  const std::uint32_t first_word = lo / 64 - first_block * kBlockWords;
  std::size_t run_count = 0;
  std::uint64_t carry = 0;  // top bit of the word before
  for (std::size_t i = first_word; i < first_word + span; ++i) {
    run_count += ones(words[i] & ~((words[i] << 1) | carry));
    carry = words[i] >> 63;
  }
  if (run_count <= span) {
    bool open = false;
    RankRun* out = run_store_.room(run_count);
    std::size_t n = append_runs(&words[first_word], static_cast<std::uint32_t>(span), origin + first_word * 64, out, 0, open);
    if (open) out[n++].hi = origin + static_cast<std::uint32_t>((first_word + span) * 64);
    return commit_runs(n);
  }
  auto& out = ref_scratch_;
  out.clear();
  std::size_t size = 0;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const std::uint64_t* block = &words[std::size_t{b} * kBlockWords];
    if (std::all_of(block, block + kBlockWords, [](std::uint64_t w) { return w == 0; })) continue;
    const std::uint32_t id = intern(block);
    size += shapes_[id].ones;
    out.push_back(BlockRef{first_block + b, id});
  }
  return commit_blocks(out, size);
}

bool SetPool::within(SetId outer, SetId inner) const {
  const Entry& o = sets_[outer];
  const Entry& in = sets_[inner];
  if (in.size == 0) return true;
  if (in.size > o.size) return false;
  if (!is_blocked(o) && !is_blocked(in)) return runs_within(runs(o), runs(in));
  Cursor ci(*this, in), co(*this, o);
  std::uint32_t inner_id = 0, outer_id = 0;
  while (!ci.done()) {
    const std::uint32_t b = ci.index();
    while (!co.done() && co.index() < b) co.take(outer_id);
    if (co.done() || co.index() != b) return false;
    const std::uint64_t* iw = ci.take(inner_id);
    const std::uint64_t* ow = co.take(outer_id);
    if (inner_id != kNoBlock && inner_id == outer_id) continue;
    for (std::uint32_t i = 0; i < kBlockWords; ++i) {
      if ((iw[i] & ~ow[i]) != 0) return false;
    }
  }
  return true;
}

void SetPool::keep_only(std::span<SetId> ids) {
  SetPool kept;
  kept.members_ = std::move(members_);
  std::vector<SetId> new_id(sets_.size(), kNoBlock);
  new_id[kEmptySet] = kEmptySet;
  std::vector<std::uint32_t> new_block_id(block_count_, kNoBlock);
  for (SetId& s : ids) {
    if (new_id[s] != kNoBlock) {
      s = new_id[s];
      continue;
    }
    const Entry& e = sets_[s];
    Entry copy = e;
    if (is_blocked(e)) {
      const auto r = refs(e);
      BlockRef* at = kept.ref_store_.room(r.size());
      for (std::size_t i = 0; i < r.size(); ++i) {
        std::uint32_t& b = new_block_id[r[i].block];
        if (b == kNoBlock) b = kept.intern(block_words(r[i].block));
        at[i] = BlockRef{r[i].index, b};
      }
      kept.ref_store_.take(r.size());
      copy.blocks = at;
    } else if (e.count > 1) {
      const auto r = runs(e);
      RankRun* at = kept.run_store_.room(r.size());
      std::copy(r.begin(), r.end(), at);
      kept.run_store_.take(r.size());
      copy.data = at;
    }
    kept.sets_.push_back(copy);
    s = new_id[s] = kept.count() - 1;
  }
  *this = std::move(kept);
}

}  // namespace zelkor::core::order
