#include "core/order/walk.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

namespace zelkor::core::order {

namespace {

using Path = std::vector<NodeId>;

struct Branch {
  std::uint32_t depth = 0;  // splitters passed, less reducers joined
  Path path;                // first runnable node first
};

class Walk {
 public:
  Walk(Graph& g, Metrics& m, std::uint64_t awake_margin)
      : g_(g), m_(m), awake_margin_(awake_margin), parked_slot_(g.size) {
    put_far_leaves_to_sleep();
  }

  void run() {
    std::vector<NodeId> next;
    while (g_.numbered_count < g_.size) {
      const NodeId target = pick_target();
      build_critical_path(target, next);
      walk_critical_path();
      drain_runnable();
    }
  }

 private:
  bool numbered(NodeId v) const { return g_.has(v, flag::numbered); }

  // --- target choice ---------------------------------------------------

  NodeId pick_target() {
    wake_leaves_down_to_target();
    if (m_.min_degree != m_.max_degree) {
      std::uint64_t d = m_.min_degree;
      while (!(d > offset_ && m_.count_at(d) != 0)) {
        if (++d == m_.max_degree) break;
        if (d >= m_.bucket_count.size()) {  // no leaf has a degree this high
          d = m_.max_degree;
          break;
        }
      }
      m_.min_degree = d;
    }
    if (m_.min_degree != m_.max_degree && reachable_count_ > 0) {
      const std::uint64_t d = m_.min_degree;
      const NodeId best = m_.buckets.pick(d);
      if (best == kNoNode) throw OrderInternalError("non-empty candidate bucket");
      return best;
    }
    if (m_.targets.empty()) throw OrderInternalError("targets remain while tasks unordered");
    const NodeId t = m_.targets.back();
    m_.targets.pop_back();
    return t;
  }

  // --- critical path -----------------------------------------------------

  void build_critical_path(NodeId target, std::vector<NodeId>& next) {
    stack_.push_back(target);
    auto first = g_.deps.row(target);
    next.assign(first.begin(), first.end());
    while (!next.empty()) {
      NodeId item = next[0];
      for (std::size_t i = 1; i < next.size(); ++i) {
        if (m_.key.less(item, next[i])) item = next[i];
      }
      stack_.push_back(item);
      next.clear();
      for (NodeId d : g_.deps.row(item)) {
        if (!numbered(d)) next.push_back(d);
      }
      stack_.insert(stack_.end(), next.begin(), next.end());
    }
  }

  void walk_critical_path() {
    bool walked_back = false;
    while (!stack_.empty()) {
      const NodeId item = stack_.back();
      stack_.pop_back();
      if (numbered(item)) continue;
      if (g_.missing[item] != 0) {
        stack_.push_back(item);
        std::size_t fresh = 0;
        for (NodeId d : m_.sorted_deps.row(item)) {
          if (numbered(d) || has_parked(d)) continue;
          stack_.push_back(d);
          ++fresh;
        }
        if (fresh >= 2) walked_back = true;
        for (NodeId d : m_.sorted_deps.row(item)) {
          if (numbered(d) || !has_parked(d)) continue;
          for (Path& p : take_parked(d)) stack_.insert(stack_.end(), p.rbegin(), p.rend());
        }
        continue;
      }
      if (walked_back && !runnable_.empty() && runnable_.size() < stack_.size()) drain_runnable();
      commit(item);
    }
  }

  // --- numbering -----------------------------------------------------------

  void number(NodeId v) {
    g_.priority[v] = counter_;
    g_.set(v, flag::numbered);
    // External keys take the current number without using it up.
    if (!g_.external(v)) ++counter_;
  }

  // The data roots `y` needs, each after the data roots it needs itself.
  void number_attached(NodeId y) {
    while (!g_.attached.empty(y)) {
      const NodeId r = g_.attached.pop(y);
      if (numbered(r)) continue;
      data_stack_.push_back(r);
      while (!data_stack_.empty()) {
        const NodeId top = data_stack_.back();
        if (!g_.attached.empty(top)) {
          const NodeId inner = g_.attached.pop(top);
          if (!numbered(inner)) data_stack_.push_back(inner);
          continue;
        }
        data_stack_.pop_back();
        if (numbered(top)) continue;
        number(top);
        ++g_.numbered_count;
      }
    }
  }

  // Numbers x and whatever becomes runnable behind it through nodes with a
  // single dependent.
  void commit(NodeId x) {
    pending_.push_back(x);
    while (!pending_.empty()) {
      const NodeId y = pending_.back();
      pending_.pop_back();
      g_.clear(y, flag::runnable);
      if (g_.has(y, flag::reachable)) {
        g_.clear(y, flag::reachable);
        --reachable_count_;
      }
      if (sleeping_ && asleep_at_[y] != 0) wake_now(y);
      g_.clear(y, flag::leaf);
      if (numbered(y)) continue;
      number_attached(y);
      number(y);
      if (g_.has(y, flag::root)) lower_leaf_degrees(y);
      ++g_.numbered_count;
      const auto dependents = g_.dependents.row(y);
      const bool single = dependents.size() == 1;
      for (NodeId e : dependents) {
        --g_.missing[e];
        if (!g_.has(e, flag::reachable)) {
          g_.set(e, flag::reachable);
          ++reachable_count_;
          if (g_.has(e, flag::leaf)) m_.buckets.became_reachable(m_.degree[e], e);
        }
        if (g_.missing[e] == 0) (single ? pending_ : runnable_).push_back(e);
      }
    }
  }

  // --- leaf degrees --------------------------------------------------------

  void lower_leaf_degrees(NodeId root) {
    const SetId leaves = m_.leaves.of[root];
    // A root feeding every leaf lowers every degree by one: deferred, and
    // applied in one pass when a root with a smaller leaf set comes.
    if (m_.full_leaf_set(leaves)) {
      if (sleeping_) wake_all();
      ++offset_;
      return;
    }
    if (offset_ > 0) rebuild_buckets();
    ++epoch_;
    const auto members = m_.leaves.pool.members();
    if (!sleeping_) {
      m_.leaves.pool.for_each_rank(leaves, [&](std::uint32_t rank) {
        lower_degree(members[rank], (std::uint64_t{epoch_} << 32) | rank);
      });
      offset_ = 0;
      return;
    }
    m_.leaves.pool.for_each_block(leaves, [&](std::uint32_t index, const std::uint64_t* words, std::uint32_t id) {
      const std::uint64_t* asleep = owe(index, words, id);
      const std::uint32_t base = index * kBlockBits;
      for (std::uint32_t i = 0; i < kBlockWords; ++i) {
        std::uint64_t w = words[i];
        if (asleep) w &= ~asleep[i];
        for (; w != 0; w &= w - 1) {
          const std::uint32_t rank = base + i * 64 + static_cast<std::uint32_t>(std::countr_zero(w));
          lower_degree(members[rank], (std::uint64_t{epoch_} << 32) | rank);
        }
      }
    });
    offset_ = 0;
  }

  void lower_degree(NodeId l, std::uint64_t seq) {
    if (!g_.has(l, flag::leaf)) return;
    auto& count = m_.bucket_count;
    const std::uint64_t d = m_.degree[l];
    if (d == 0) return;  // every root of l is numbered already
    --count[d];
    if (d == 1) {
      if (count[d] == 0 && m_.min_degree != m_.max_degree) {
        std::uint64_t nd = m_.min_degree;
        while (nd < m_.max_degree && m_.count_at(nd) == 0) {
          if (++nd >= m_.bucket_count.size()) nd = m_.max_degree;
        }
        m_.min_degree = nd;
      }
    } else {
      m_.min_degree = std::min(m_.min_degree, d - 1);
      m_.degree[l] = d - 1;  // before listing: the list keeps only current entries
      m_.buckets.append(d - 1, l, g_.has(l, flag::reachable), seq);
      ++count[d - 1];
    }
  }

  void rebuild_buckets() {
    m_.buckets.clear();
    // A degree counts only leaves stored there, numbered ones included.
    for (NodeId v : m_.non_root_leaves) m_.bucket_count[m_.degree[v]] = 0;
    m_.min_degree = m_.max_degree = g_.live_count;
    ++epoch_;
    for (std::size_t i = 0; i < m_.non_root_leaves.size(); ++i) {
      const NodeId v = m_.non_root_leaves[i];
      if (!g_.has(v, flag::leaf)) continue;
      const std::uint64_t stored = m_.degree[v];
      const std::uint64_t d = stored > offset_ ? stored - offset_ : 0;
      m_.min_degree = std::min(m_.min_degree, d);
      m_.max_degree = std::max(m_.max_degree, d);
      m_.degree[v] = d;
      m_.buckets.append(d, v, g_.has(v, flag::reachable), (std::uint64_t{epoch_} << 32) | i);
      ++m_.bucket_count[d];
    }
  }

  // --- leaves far from the walk ------------------------------------------------
  //
  // A leaf whose degree lies far above the lowest cannot be a target for a
  // while, yet every root numbered above it moves it one degree down: in
  // graphs whose roots lie scattered, most roots move most leaves after
  // them. Such a leaf sleeps: it leaves the degree counts (its degree reads
  // 0, so no move and no bucket sees it) and its moves are owed rather than
  // made. The moves owed within one block of leaf ranks are kept per block
  // content, with how often and when last it came, so a content shared by
  // many roots costs one entry; a block settles them when one of its leaves
  // may come near the lowest degree, judged by the most its sleeping leaves
  // can have moved: one degree per root whose leaf set touched the block.
  // A leaf wakes at its exact degree and arrival, as if it had moved all
  // along, once it is within the margin of the lowest degree, and before
  // it is numbered or could reach degree 1. A root feeding every leaf wakes
  // them all for good.

  static constexpr std::uint32_t kNoneAsleep = std::numeric_limits<std::uint32_t>::max();

  struct Owed {
    std::uint32_t block;       // content id
    std::uint32_t times;
    std::uint32_t last_epoch;  // of the last root that owed it
  };
  struct LeafBlock {
    std::uint32_t ticks = 0;          // roots whose leaf sets touched it
    std::uint32_t settled_ticks = 0;  // ticks when last settled
    std::uint32_t min_asleep = kNoneAsleep;  // lowest settled degree asleep
    std::vector<Owed> owed;
  };

  // The lowest degree any sleeping leaf of the block may have now.
  static std::int64_t lowest_possible(const LeafBlock& b) {
    return std::int64_t{b.min_asleep} - (std::int64_t{b.ticks} - std::int64_t{b.settled_ticks});
  }

  void put_far_leaves_to_sleep() {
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

  // A root's leaf set touches block `index` with these words: the block's
  // sleeping leaves among them owe the move. Returns the block's sleeping
  // leaves, or null when it has none.
  const std::uint64_t* owe(std::uint32_t index, const std::uint64_t* words, std::uint32_t id) {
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
        b.owed.push_back(Owed{id, 1, epoch_});
      } else {
        ++b.owed[at->second].times;
        b.owed[at->second].last_epoch = epoch_;
      }
      return asleep;
    }
    // Words made for this call have no content to keep: owed leaf by leaf.
    for (std::uint32_t i = 0; i < kBlockWords; ++i) {
      for (std::uint64_t w = words[i] & asleep[i]; w != 0; w &= w - 1) {
        const std::uint32_t r = index * kBlockBits + i * 64 + static_cast<std::uint32_t>(std::countr_zero(w));
        ++owed_[r];
        owed_epoch_[r] = epoch_;
      }
    }
    return asleep;
  }

  // Applies what block `index` owes its sleeping leaves; those now at or
  // below `level` wake, the rest sleep on at their settled degrees.
  void settle(std::uint32_t index, std::uint64_t level) {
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
  void wake(NodeId v, std::uint32_t r) {
    const std::uint32_t d = asleep_at_[v];
    asleep_at_[v] = 0;
    asleep_bits_[r / 64] &= ~(std::uint64_t{1} << (r % 64));
    m_.degree[v] = d;
    ++m_.bucket_count[d];
    m_.min_degree = std::min<std::uint64_t>(m_.min_degree, d);
    m_.buckets.append(d, v, g_.has(v, flag::reachable), m_.buckets.seq(v));
  }

  // v, asleep, is about to be numbered.
  void wake_now(NodeId v) {
    const std::uint32_t r = member_rank_[v];
    settle(r / kBlockBits, wake_level_);
    if (asleep_at_[v] != 0) wake(v, r);
  }

  void wake_all() {
    for (std::uint32_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].min_asleep != kNoneAsleep) settle(i, std::numeric_limits<std::uint64_t>::max());
    }
    sleeping_ = false;
  }

  // The degree the target choice would settle on among the leaves awake.
  std::uint64_t lowest_awake() const {
    std::uint64_t d = m_.min_degree;
    if (d == m_.max_degree) return d;
    while (!(d > offset_ && m_.count_at(d) != 0)) {
      if (++d == m_.max_degree) break;
      if (d >= m_.bucket_count.size()) return m_.max_degree;
    }
    return d;
  }

  // Wakes every leaf that may lie at or below the lowest degree, so that
  // the counts hold all leaves the target choice may look at.
  void wake_leaves_down_to_target() {
    while (sleeping_) {
      const std::uint64_t lowest = lowest_awake();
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

  // --- parked paths ----------------------------------------------------------

  bool has_parked(NodeId v) const { return parked_slot_[v] != 0; }

  std::vector<Path>& parked(NodeId v) {
    if (parked_slot_[v] == 0) {
      if (free_slots_.empty()) {
        slots_.emplace_back();
        parked_slot_[v] = static_cast<std::uint32_t>(slots_.size());
      } else {
        parked_slot_[v] = free_slots_.back();
        free_slots_.pop_back();
      }
    }
    return slots_[parked_slot_[v] - 1];
  }

  std::vector<Path> take_parked(NodeId v) {
    const std::uint32_t slot = parked_slot_[v];
    parked_slot_[v] = 0;
    free_slots_.push_back(slot);
    return std::exchange(slots_[slot - 1], {});
  }

  // --- runnable paths --------------------------------------------------------

  void drain_runnable() {
    while (!runnable_.empty()) {
      candidates_.clear();
      std::swap(candidates_, runnable_);
      auto& candidates = candidates_;
      while (!candidates.empty()) {
        const NodeId key = candidates.back();
        candidates.pop_back();
        if (g_.has(key, flag::runnable) || numbered(key)) continue;
        if (g_.has(key, flag::leaf)) {
          commit(key);
        } else {
          explore(key);
        }
      }
    }
  }

  // The runnable paths starting at `key`. Branches are taken first come,
  // first served; their vector and paths are used again, as in large graphs
  // nearly every node starts a runnable path of its own.
  void explore(NodeId key) {
    branches_.clear();
    Path first = spare_path();
    first.push_back(key);
    branches_.push_back(Branch{0, std::move(first)});
    for (std::size_t next = 0; next < branches_.size(); ++next) {
      Branch branch = std::move(branches_[next]);
      extend(branch);
      if (branch.path.capacity() != 0) {
        branch.path.clear();
        spare_paths_.push_back(std::move(branch.path));
      }
    }
  }

  // An empty path, with the storage of one explored before when there is one.
  // Every new path comes from here, so there are never more spares than the
  // most paths alive at one time.
  Path spare_path() {
    if (spare_paths_.empty()) return {};
    Path p = std::move(spare_paths_.back());
    spare_paths_.pop_back();
    return p;
  }

  void commit_all(const Path& path) {
    for (NodeId v : path) commit(v);
  }

  void extend(Branch& branch) {
    Path& path = branch.path;
    while (true) {
      const NodeId current = path.back();
      g_.set(current, flag::runnable);
      const auto dependents = g_.dependents.row(current);
      if (dependents.empty()) {
        if (g_.missing[current] >= 2) {
          g_.clear(current, flag::runnable);
        } else {
          commit_all(path);
        }
        return;
      }
      if (path.size() == 1 || g_.deps.row_size(current) == 1) {
        if (dependents.size() == 1) {
          path.push_back(dependents[0]);
          continue;
        }
        for (NodeId d : m_.sorted_dependents.row(current)) {
          if (g_.deps.row_size(d) != 1) continue;
          Path split = spare_path();
          split.assign(path.begin(), path.end());
          split.push_back(d);
          branches_.push_back(Branch{branch.depth + 1, std::move(split)});
        }
        return;
      }
      if (has_parked(current)) {
        park(current, std::move(path));
        if (parked(current).size() < g_.missing[current]) return;
        std::vector<Path> remaining = take_parked(current);
        std::erase_if(remaining, [&](const Path& p) { return numbered(p[p.size() - 2]); });
        if (remaining.size() < g_.missing[current]) {
          parked(current) = std::move(remaining);
          return;
        }
        if (branch.depth <= 1) {
          run_paths(std::move(remaining));
        } else {
          Path joined = spare_path();
          for (const Path& p : remaining) joined.insert(joined.end(), p.begin(), p.end());
          branches_.push_back(Branch{branch.depth - 1, std::move(joined)});
        }
        return;
      }
      if (g_.missing[current] <= 1) {
        commit_all(path);
      } else {
        park(current, std::move(path));
      }
      return;
    }
  }

  void park(NodeId at, Path&& path) {
    parked(at).push_back(std::move(path));
    g_.clear(at, flag::runnable);
  }

  // Commits the paths' nodes in turn; a path stops at a node still missing a
  // dependency and goes to the back of the queue.
  void run_paths(std::vector<Path> paths) {
    std::deque<Path> queue(std::make_move_iterator(paths.begin()),
                           std::make_move_iterator(paths.end()));
    // Paths that all stop without numbering anything cannot help each other
    // on; the walk's own walk-back picks up what they leave.
    std::size_t idle = 0;
    while (!queue.empty() && idle < queue.size()) {
      Path p = std::move(queue.front());
      queue.pop_front();
      const std::uint32_t before = g_.numbered_count;
      bool stopped = false;
      for (NodeId v : p) {
        if (g_.missing[v] != 0) {
          stopped = true;
          break;
        }
        commit(v);
      }
      const bool progressed = g_.numbered_count != before;
      if (stopped) {
        queue.push_back(std::move(p));
        idle = progressed ? 0 : idle + 1;
      } else if (progressed) {
        idle = 0;
      }
    }
  }

  Graph& g_;
  Metrics& m_;
  std::int64_t counter_ = 0;
  std::vector<NodeId> stack_;  // critical path
  std::vector<NodeId> runnable_;
  std::vector<NodeId> candidates_;
  std::uint32_t reachable_count_ = 0;
  std::uint64_t offset_ = 0;  // pending decrements of every leaf degree
  std::uint32_t epoch_ = 0;   // numbered roots that moved leaves, and rebuilds
  // Leaves far from the walk (see above); per node unless said otherwise.
  bool sleeping_ = false;
  std::uint64_t awake_margin_;
  std::uint64_t wake_level_ = 0;
  ZeroArray<std::uint32_t> member_rank_;  // rank among the leaf set members
  ZeroArray<std::uint32_t> asleep_at_;    // settled degree while asleep, else 0
  std::vector<std::uint32_t> owed_;        // per rank: moves owed, while settling
  std::vector<std::uint32_t> owed_epoch_;  // per rank: epoch of the last of them
  std::vector<std::uint64_t> asleep_bits_;  // by rank
  std::vector<LeafBlock> blocks_;           // by rank / kBlockBits
  // Block index and content id -> place in that block's owed list.
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> owed_slot_;
  ZeroArray<std::uint32_t> parked_slot_;  // per node: slot + 1, 0 for none
  std::vector<std::vector<Path>> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::vector<Branch> branches_;  // runnable paths of one candidate, explored in turn
  std::vector<Path> spare_paths_;  // emptied, keeping their storage
  std::vector<NodeId> pending_;
  std::vector<NodeId> data_stack_;
};

}  // namespace

void run_walk(Graph& g, Metrics& m, std::uint64_t awake_margin) {
  // Made only now when preparation had no need of it, so that it can take
  // memory the metrics gave back.
  g.priority.resize(g.size);
  Walk(g, m, std::max<std::uint64_t>(awake_margin, 2)).run();
}

}  // namespace zelkor::core::order
