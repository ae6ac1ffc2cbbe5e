/*
 * Stores many sets of ranks compactly and computes their unions and inclusion. A set is held
 * either as ascending half-open runs or as a tree over bitmap blocks, whose parts several sets may
 * share. add_union weighs the room of both forms and picks one; the tree functions return an
 * existing id where a result is seen to equal an input, so comparing ids settles many cases early.
 * set_members has to come before any union, because it fixes the tree height and builds the full
 * trees.
 */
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
  // Expects r.lo no smaller than the last run's lo. The larger hi is kept because r may lie inside
  // the last run: after 0 to 10, a run 2 to 5 changes nothing.
  if (end != begin && r.lo <= end[-1].hi) {
    end[-1].hi = std::max(end[-1].hi, r.hi);
    return end;
  }
  *end = r;
  return end + 1;
}

// Takes whichever next run starts lower, so push_run sees ascending starts. The room at out must
// hold a.size() + b.size() runs and must not overlap the inputs.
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
      // Looks for the next bit that changes the state: a set bit while closed, a clear one while
      // open. Binary 0110 with first 0 opens at 1 and closes at 3, giving the run 1 to 3.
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
  // Room is only offered here: until it is taken, a second call may return the same place. Earlier
  // chunks stay put when a new one is added, so run pointers held by entries remain valid.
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

void SetPool::reserve(std::size_t sets) { sets_.reserve(sets); }

std::size_t SetPool::bytes() const noexcept {
  return run_store_.bytes() + node_chunks_.size() * std::size_t{kChunkNodes} * sizeof(TreeNode) +
         block_chunks_.size() * std::size_t{kChunkBlocks} * kBlockWords * sizeof(std::uint64_t) +
         shapes_.capacity() * sizeof(BlockShape) + sets_.capacity() * sizeof(Entry) +
         block_by_hash_.size() * 2 * sizeof(std::uint64_t);
}

// The n runs written at the run room become a set.
SetId SetPool::commit_runs(std::size_t n) {
  // Needs ascending runs that do not overlap, because the size is the sum of their lengths: 2 to 5
  // and 9 to 10 give 4. A lone run is copied into the entry and its room not taken, so the next
  // writer reuses it.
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

SetId SetPool::commit_tree(std::uint32_t root) {
  Entry e;
  e.root = root;
  e.count = kBlocked;
  e.size = shape(root).ones;
  sets_.push_back(e);
  return count() - 1;
}

void SetPool::set_members(std::vector<NodeId> ids) {
  members_ = std::move(ids);
  // Rounds up so that a partly filled last block counts. The height is the smallest whose leaves
  // can hold all blocks: with 16 children a node, 17 blocks need height 2, while one block or none
  // needs height 0.
  const std::size_t blocks = (members_.size() + kBlockBits - 1) / kBlockBits;
  height_ = 0;
  while ((std::size_t{1} << (kFanBits * height_)) < blocks) ++height_;
  make_full_trees();
}

void SetPool::make_full_trees() {
  std::uint64_t ones[kBlockWords];
  std::fill(std::begin(ones), std::end(ones), ~std::uint64_t{0});
  // Lets the tree functions recognise a covered part by its id. This is a shortcut only:
  // tree_union can build a full node under another id, which is then read child by child.
  full_.assign(height_ + 1, kNoBlock);
  full_[0] = intern(ones);
  std::uint32_t children[kFan];
  for (std::uint32_t level = 1; level <= height_; ++level) {
    std::fill(std::begin(children), std::end(children), full_[level - 1]);
    full_[level] = make_node(children);
  }
}

std::uint32_t SetPool::make_node(const std::uint32_t* children) {
  // An empty part has a single form, kNoBlock. tree_lo and tree_hi rely on it, since they search a
  // node for a child that is present.
  if (std::all_of(children, children + kFan, [](std::uint32_t c) { return c == kNoBlock; })) return kNoBlock;
  const auto id = kNode | node_count_;
  TreeNode n;
  std::copy(children, children + kFan, n.child);
  // Ones add up; runs add up less one for each seam a run crosses. Children with 2 and 3 runs, the
  // first set up to its last rank and the second from its first, give 4.
  std::uint32_t ones = 0, runs = 0;
  bool last = false;
  for (std::uint32_t i = 0; i < kFan; ++i) {
    const Shape c = shape(children[i]);
    ones += c.ones;
    // A run going on from the child before starts nothing here.
    runs += c.runs - ((last && c.first_bit) ? 1 : 0);
    last = c.last_bit;
  }
  n.ones = ones;
  n.runs = runs;
  n.first_bit = shape(children[0]).first_bit;
  n.last_bit = last;
  // back() is the right chunk only while the chunk count follows node_count_, which drop_since
  // preserves. Chunks do not move, so tree_union can hold references to nodes while its recursion
  // adds more.
  if (node_count_ % kChunkNodes == 0) node_chunks_.push_back(std::make_unique_for_overwrite<TreeNode[]>(kChunkNodes));
  node_chunks_.back()[node_count_ % kChunkNodes] = n;
  ++node_count_;
  return id;
}

std::uint32_t SetPool::tree_of(const Entry& e) {
  if (is_blocked(e)) return e.root;
  return tree_of_runs(runs(e), height_, 0);
}

namespace {

// The runs that reach into ranks first to end (end not included).
std::span<const RankRun> runs_within_range(std::span<const RankRun> runs, std::uint64_t first, std::uint64_t end) {
  // Runs are picked whole, not clipped, so callers clip them: of 0 to 4, 10 to 20 and 30 to 40,
  // the range 15 to 30 picks 10 to 20.
  const auto lo = std::partition_point(runs.begin(), runs.end(), [&](const RankRun& r) { return r.hi <= first; });
  const auto hi = std::partition_point(lo, runs.end(), [&](const RankRun& r) { return r.lo < end; });
  return {lo, hi};
}

std::uint64_t ranks_of_level(std::uint32_t level) noexcept {
  // Sixteen times the ranks per level, a shift that must agree with kFanBits. The result has 64
  // bits, as a tree may span more than the 32-bit ranks.
  return std::uint64_t{kBlockBits} << (4 * level);
}

}  // namespace

// Runs that cover a whole tree take the full tree of its level.
std::uint32_t SetPool::tree_of_runs(std::span<const RankRun> runs, std::uint32_t level, std::uint64_t first) {
  return tree_union_runs(kNoBlock, runs, level, first);
}

// Words of `blocks` blocks from block `first_block` on.
std::uint32_t SetPool::tree_of_words(const std::uint64_t* words, std::uint32_t first_block, std::uint32_t blocks,
                                     std::uint32_t level, std::uint32_t first) {
  // Here first counts blocks, not ranks. Parts outside the given blocks return before words is
  // indexed: with blocks 20 and 21 at level 2, only child 1, blocks 16 to 31, goes further.
  const std::uint64_t end = std::uint64_t{first} + (std::uint64_t{1} << (kFanBits * level));
  if (end <= first_block || first >= std::uint64_t{first_block} + blocks) return kNoBlock;
  if (level == 0) {
    const std::uint64_t* block = words + std::size_t{first - first_block} * kBlockWords;
    if (std::all_of(block, block + kBlockWords, [](std::uint64_t w) { return w == 0; })) return kNoBlock;
    return intern(block);
  }
  std::uint32_t children[kFan];
  const std::uint32_t step = child_blocks(level);
  for (std::uint32_t i = 0; i < kFan; ++i) {
    children[i] = tree_of_words(words, first_block, blocks, level - 1, first + i * step);
  }
  return make_node(children);
}

// Shares whatever the two trees share, and a part equal to one side's is
// that side's.
std::uint32_t SetPool::tree_union(std::uint32_t a, std::uint32_t b, std::uint32_t level) {
  if (a == b || b == kNoBlock) return a;
  if (a == kNoBlock) return b;
  if (level == 0) {
    const std::uint64_t* wa = block_words(a);
    const std::uint64_t* wb = block_words(b);
    std::uint64_t merged[kBlockWords];
    // Tracks whether the union equals one side, whose id is then returned in place of a new block.
    bool is_a = true, is_b = true;
    for (std::uint32_t i = 0; i < kBlockWords; ++i) {
      merged[i] = wa[i] | wb[i];
      is_a = is_a && merged[i] == wa[i];
      is_b = is_b && merged[i] == wb[i];
    }
    if (is_a) return a;
    if (is_b) return b;
    return intern(merged);
  }
  const TreeNode& na = node(a);
  const TreeNode& nb = node(b);
  std::uint32_t children[kFan];
  bool is_a = true, is_b = true;
  for (std::uint32_t i = 0; i < kFan; ++i) {
    const std::uint32_t ca = na.child[i], cb = nb.child[i];
    // Most children are shared or empty on one side.
    const std::uint32_t c = (ca == cb || cb == kNoBlock) ? ca : ca == kNoBlock ? cb : tree_union(ca, cb, level - 1);
    is_a = is_a && c == ca;
    is_b = is_b && c == cb;
    children[i] = c;
  }
  if (is_a) return a;
  if (is_b) return b;
  return make_node(children);
}

// The tree a with the ranks of some runs added; `first` is the first rank a
// spans.
std::uint32_t SetPool::tree_union_runs(std::uint32_t a, std::span<const RankRun> runs, std::uint32_t level,
                                       std::uint64_t first) {
  const std::uint64_t end = first + ranks_of_level(level);
  runs = runs_within_range(runs, first, end);
  if (runs.empty() || a == full_[level]) return a;
  // Runs do not touch, so a part covered whole is covered by a single run, the first.
  if (runs.front().lo <= first && runs.front().hi >= end) return full_[level];
  if (level == 0) {
    std::uint64_t words[kBlockWords] = {};
    if (a != kNoBlock) std::copy(block_words(a), block_words(a) + kBlockWords, words);
    for (const RankRun& r : runs) {
      // Clips the run to this block and counts from its first rank: in a block starting at 1024, a
      // run 1000 to 1030 sets bits 0 to 5.
      set_ranks(words, static_cast<std::uint32_t>(std::max<std::uint64_t>(r.lo, first) - first),
                static_cast<std::uint32_t>(std::min<std::uint64_t>(r.hi, end) - first));
    }
    if (a != kNoBlock && same_words(words, block_words(a))) return a;
    return intern(words);
  }
  std::uint32_t children[kFan];
  if (a == kNoBlock) {
    std::fill(std::begin(children), std::end(children), kNoBlock);
  } else {
    // Changes go to a local copy, because other sets may share node a.
    std::copy(node(a).child, node(a).child + kFan, children);
  }
  bool same = a != kNoBlock;
  const std::uint64_t step = ranks_of_level(level - 1);
  // Only the children the runs reach into.
  const auto from = static_cast<std::uint32_t>((std::max<std::uint64_t>(runs.front().lo, first) - first) / step);
  // hi is exclusive, hence the minus one: with 256 ranks a child and first 0, a run ending at 512
  // reaches child 1, not child 2.
  const auto to = static_cast<std::uint32_t>((std::min<std::uint64_t>(runs.back().hi, end) - 1 - first) / step);
  for (std::uint32_t i = from; i <= to; ++i) {
    const std::uint32_t c = tree_union_runs(children[i], runs, level - 1, first + i * step);
    same = same && c == children[i];
    children[i] = c;
  }
  return same ? a : make_node(children);
}

bool SetPool::tree_within(std::uint32_t outer, std::uint32_t inner, std::uint32_t level) const {
  if (inner == kNoBlock || inner == outer) return true;
  if (outer == kNoBlock || shape(inner).ones > shape(outer).ones) return false;
  if (level == 0) {
    const std::uint64_t* iw = block_words(inner);
    const std::uint64_t* ow = block_words(outer);
    for (std::uint32_t i = 0; i < kBlockWords; ++i) {
      if ((iw[i] & ~ow[i]) != 0) return false;
    }
    return true;
  }
  const TreeNode& o = node(outer);
  const TreeNode& in = node(inner);
  for (std::uint32_t i = 0; i < kFan; ++i) {
    if (!tree_within(o.child[i], in.child[i], level - 1)) return false;
  }
  return true;
}

bool SetPool::tree_holds_runs(std::uint32_t outer, std::span<const RankRun> runs, std::uint32_t level,
                              std::uint64_t first) const {
  // The same descent as in tree_union_runs, but nothing is built, so the pool does not grow.
  const std::uint64_t end = first + ranks_of_level(level);
  runs = runs_within_range(runs, first, end);
  if (runs.empty() || outer == full_[level]) return true;
  if (outer == kNoBlock) return false;
  if (level == 0) {
    std::uint64_t words[kBlockWords] = {};
    for (const RankRun& r : runs) {
      set_ranks(words, static_cast<std::uint32_t>(std::max<std::uint64_t>(r.lo, first) - first),
                static_cast<std::uint32_t>(std::min<std::uint64_t>(r.hi, end) - first));
    }
    const std::uint64_t* ow = block_words(outer);
    for (std::uint32_t i = 0; i < kBlockWords; ++i) {
      if ((words[i] & ~ow[i]) != 0) return false;
    }
    return true;
  }
  const TreeNode& o = node(outer);
  const std::uint64_t step = ranks_of_level(level - 1);
  const auto from = static_cast<std::uint32_t>((std::max<std::uint64_t>(runs.front().lo, first) - first) / step);
  const auto to = static_cast<std::uint32_t>((std::min<std::uint64_t>(runs.back().hi, end) - 1 - first) / step);
  for (std::uint32_t i = from; i <= to; ++i) {
    if (!tree_holds_runs(o.child[i], runs, level - 1, first + i * step)) return false;
  }
  return true;
}

std::uint32_t SetPool::tree_lo(std::uint32_t id) const {
  // Needs a tree that is not empty: both searches stop only at a child or word that is present.
  // first counts blocks, and each level adds those of the children skipped.
  std::uint32_t first = 0;
  for (std::uint32_t level = height_; level > 0; --level) {
    const TreeNode& n = node(id);
    std::uint32_t i = 0;
    while (n.child[i] == kNoBlock) ++i;
    id = n.child[i];
    first += i * child_blocks(level);
  }
  const std::uint64_t* words = block_words(id);
  std::uint32_t i = 0;
  while (words[i] == 0) ++i;
  return first * kBlockBits + i * 64 + static_cast<std::uint32_t>(std::countr_zero(words[i]));
}

std::uint32_t SetPool::tree_hi(std::uint32_t id) const {
  std::uint32_t first = 0;
  for (std::uint32_t level = height_; level > 0; --level) {
    const TreeNode& n = node(id);
    std::uint32_t i = kFan - 1;
    while (n.child[i] == kNoBlock) --i;
    id = n.child[i];
    first += i * child_blocks(level);
  }
  const std::uint64_t* words = block_words(id);
  std::uint32_t i = kBlockWords - 1;
  while (words[i] == 0) --i;
  // One past the highest rank. With only bit 3 set in word 0, 60 leading zeros give 64 - 60 = 4.
  return first * kBlockBits + (i + 1) * 64 - static_cast<std::uint32_t>(std::countl_zero(words[i]));
}

// Full trees are one stretch each; blocks are read word by word.
std::size_t SetPool::tree_runs(std::uint32_t root, RankRun* out) const {
  // out needs room for shape(root).runs runs. The whole recursion shares n, open and open_until
  // and visits parts by ascending rank, so a run can continue from one part into the next.
  std::size_t n = 0;
  bool open = false;
  std::uint64_t open_until = 0;  // end of the last part read
  auto visit = [&](auto& self, std::uint32_t id, std::uint32_t level, std::uint64_t first) -> void {
    if (id == kNoBlock) return;
    const std::uint64_t end = first + ranks_of_level(level);
    // Empty parts return without closing anything, so a gap shows only here. If a run is open up
    // to 256 and the next part present starts at 512, the run ends at 256.
    if (open && open_until != first) {
      out[n++].hi = static_cast<std::uint32_t>(open_until);
      open = false;
    }
    if (id == full_[level]) {
      if (!open) out[n].lo = static_cast<std::uint32_t>(first);
      open = true;
      open_until = end;
      return;
    }
    if (level == 0) {
      n = append_runs(block_words(id), kBlockWords, static_cast<std::uint32_t>(first), out, n, open);
      open_until = end;
      return;
    }
    // This n is the node and hides the run count, which the recursive calls still update.
    const TreeNode& n = node(id);
    const std::uint64_t step = ranks_of_level(level - 1);
    for (std::uint32_t i = 0; i < kFan; ++i) self(self, n.child[i], level - 1, first + i * step);
  };
  visit(visit, root, height_, 0);
  if (open) out[n++].hi = static_cast<std::uint32_t>(open_until);
  return n;
}

std::uint32_t SetPool::copy_tree(std::uint32_t id, std::uint32_t level, SetPool& to,
                                 std::vector<std::uint32_t>& blocks, std::vector<std::uint32_t>& nodes) const {
  if (id == kNoBlock) return kNoBlock;
  if (level == 0) {
    // blocks and nodes map old ids to new ones, kNoBlock meaning not copied yet. A part shared by
    // several sets is thus copied once and stays shared in the new pool.
    std::uint32_t& b = blocks[id];
    if (b == kNoBlock) b = to.intern(block_words(id));
    return b;
  }
  if (nodes[id & ~kNode] == kNoBlock) {
    const TreeNode& n = node(id);
    std::uint32_t children[kFan];
    for (std::uint32_t i = 0; i < kFan; ++i) children[i] = copy_tree(n.child[i], level - 1, to, blocks, nodes);
    nodes[id & ~kNode] = to.make_node(children);
  }
  return nodes[id & ~kNode];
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
  // carry is the top bit of the word before, so a run crossing words counts once. A run starts at
  // a set bit whose lower neighbour is clear: binary 1101 has starts 0101, two runs.
  std::uint64_t carry = 0;
  for (std::uint32_t i = 0; i < kBlockWords; ++i) {
    shape.runs += ones(words[i] & ~((words[i] << 1) | carry));
    carry = words[i] >> 63;
  }
  shapes_.push_back(shape);
  return block_count_++;
}

std::uint32_t SetPool::intern(const std::uint64_t* words) {
  // The id stored is the one new_block is about to hand out. After a clash, equal blocks can have
  // different ids; comparisons by id then miss some sharing, but the words still decide.
  const auto [it, fresh] = block_by_hash_.try_emplace(block_hash(words), block_count_);
  if (fresh) return new_block(words);
  // A clash of hashes keeps its own copy.
  return same_words(block_words(it->second), words) ? it->second : new_block(words);
}

// A few sets by successive merges, many by sorting their runs.
SetId SetPool::union_of_runs(std::span<const SetId> sets) {
  // A union has at most as many runs as its parts together, so this room is enough. Spans from
  // runs() may point into sets_, so they must be read before commit_runs adds an entry.
  std::size_t bound = 0;
  for (SetId s : sets) bound += runs(s).size();
  RankRun* out = run_store_.room(bound);
  if (sets.size() <= 4) {
    std::span<const RankRun> merged = runs(sets[0]);
    for (std::size_t i = 1; i < sets.size(); ++i) {
      RankRun* dst = out;
      // Intermediate merges alternate between two buffers, so a merge does not write over its own
      // input. With four sets the targets are buffer 1, buffer 0, then out.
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

// Tree by tree. The result becomes runs when they take no more room than a
// bitmap over ranks lo to hi.
SetId SetPool::union_of_blocks(std::span<const SetId> sets, std::uint32_t lo, std::uint32_t hi) {
  // What the union makes is dropped again if it ends up as runs.
  const std::uint32_t blocks_before = block_count_, nodes_before = node_count_;
  std::uint32_t root = kNoBlock;
  for (SetId s : sets) {
    if (is_blocked(sets_[s])) root = tree_union(root, sets_[s].root, height_);
  }
  for (SetId s : sets) {
    if (!is_blocked(sets_[s])) root = tree_union_runs(root, runs(s), height_, 0);
  }
  const std::size_t run_count = shape(root).runs;
  // Words from the one holding lo to the one holding hi - 1: lo 10 and hi 130 give 3, so up to 3
  // runs are stored as runs and 4 stay a tree.
  const std::size_t span = (hi - 1) / 64 - lo / 64 + 1;
  if (run_count > span) return commit_tree(root);
  RankRun* out = run_store_.room(run_count);
  const SetId s = commit_runs(tree_runs(root, out));
  // Comes after tree_runs, which still reads the tree; the new set keeps only its runs.
  drop_since(blocks_before, nodes_before);
  return s;
}

// Lets go of the blocks and nodes made since there were this many, which
// nothing refers to.
void SetPool::drop_since(std::uint32_t blocks, std::uint32_t nodes) {
  // Hash entries go first, while the words can still be read. An entry left behind would let
  // intern return a dropped id; one naming another block comes from a hash clash and stays.
  for (std::uint32_t b = blocks; b < block_count_; ++b) {
    const auto it = block_by_hash_.find(block_hash(block_words(b)));
    if (it != block_by_hash_.end() && it->second == b) block_by_hash_.erase(it);
  }
  block_count_ = blocks;
  shapes_.resize(blocks);
  while (block_chunks_.size() > (std::size_t{blocks} + kChunkBlocks - 1) / kChunkBlocks) block_chunks_.pop_back();
  node_count_ = nodes;
  while (node_chunks_.size() > (std::size_t{nodes} + kChunkNodes - 1) / kChunkNodes) node_chunks_.pop_back();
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
      lo = std::min(lo, tree_lo(e.root));
      hi = std::max(hi, tree_hi(e.root));
    } else {
      const auto r = runs(e);
      total_runs += r.size();
      lo = std::min(lo, r.front().lo);
      hi = std::max(hi, r.back().hi);
    }
  }
  // hi is exclusive, so zero means that no set held a rank.
  if (hi == 0) return commit_runs(0);
  // The span in 64-bit words decides the form. Singles of ranks 0 to 9 are 10 runs against a span
  // of 1, so they go through words, join there and are stored as one run. Singles of the even
  // ranks 0 to 18 remain 10 runs and become a tree.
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
  // words starts at a block boundary, not at lo, because tree_of_words takes whole blocks.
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
    // A run reaching the last bit of the last word has no clear bit to end it, so it is closed at
    // the end of the span.
    if (open) out[n++].hi = origin + static_cast<std::uint32_t>((first_word + span) * 64);
    return commit_runs(n);
  }
  return commit_tree(tree_of_words(words.data(), first_block, blocks, height_, 0));
}

// Though const, this may add blocks and nodes when the outer set is runs and the inner a tree, so
// it must not run alongside another use of the pool.
bool SetPool::within(SetId outer, SetId inner) const {
  const Entry& o = sets_[outer];
  const Entry& in = sets_[inner];
  if (in.size == 0) return true;
  if (in.size > o.size) return false;
  if (!is_blocked(o) && !is_blocked(in)) return runs_within(runs(o), runs(in));
  if (!is_blocked(in)) return tree_holds_runs(o.root, runs(in), height_, 0);
  // A tree within runs: the runs' tree is made for the call and kept as any
  // other.
  return tree_within(const_cast<SetPool&>(*this).tree_of(o), in.root, height_);
}

// Rewrites ids in place to those of the new pool; an id listed twice gets the same new one. Old
// set ids held elsewhere, other than kEmptySet, stop being valid.
void SetPool::keep_only(std::span<SetId> ids) {
  SetPool kept;
  kept.members_ = std::move(members_);
  // The members are unchanged, so the height carries over, and it has to be set before the full
  // trees are made.
  kept.height_ = height_;
  kept.make_full_trees();
  std::vector<SetId> new_id(sets_.size(), kNoBlock);
  new_id[kEmptySet] = kEmptySet;
  std::vector<std::uint32_t> new_block_id(block_count_, kNoBlock);
  std::vector<std::uint32_t> new_node_id(node_count_, kNoBlock);
  for (SetId& s : ids) {
    if (new_id[s] != kNoBlock) {
      s = new_id[s];
      continue;
    }
    const Entry& e = sets_[s];
    Entry copy = e;
    if (is_blocked(e)) {
      copy.root = copy_tree(e.root, height_, kept, new_block_id, new_node_id);
    } else if (e.count > 1) {
      const auto r = runs(e);
      RankRun* at = kept.run_store_.room(r.size());
      std::copy(r.begin(), r.end(), at);
      kept.run_store_.take(r.size());
      // Stays valid through the final move, which hands over the chunks without relocating their
      // contents.
      copy.data = at;
    }
    kept.sets_.push_back(copy);
    s = new_id[s] = kept.count() - 1;
  }
  *this = std::move(kept);
}

}  // namespace zelkor::core::order
