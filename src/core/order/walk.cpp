#include "core/order/walk.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "core/order/far_leaves.hpp"

namespace zelkor::core::order {

namespace {

using Path = std::vector<NodeId>;

struct Branch {
  std::uint32_t depth = 0;  // splitters passed, less reducers joined
  Path path;                // first runnable node first
};

class Walk final : FarLeaves::AwakeBlocks {
 public:
  Walk(Graph& g, Metrics& m, std::uint64_t awake_margin)
      : g_(g), m_(m), far_(g, m, awake_margin), parked_slot_(g.size) {}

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
    far_.wake_down_to_target(offset_);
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
      far_.before_numbering(y);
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
      far_.wake_all();
      ++offset_;
      return;
    }
    if (offset_ > 0) rebuild_buckets();
    ++epoch_;
    const auto members = m_.leaves.pool.members();
    if (!far_.any()) {
      m_.leaves.pool.for_each_rank(leaves, [&](std::uint32_t rank) {
        lower_degree(members[rank], (std::uint64_t{epoch_} << 32) | rank);
      });
      offset_ = 0;
      return;
    }
    far_.move(leaves, epoch_, *this);
    offset_ = 0;
  }

  // The leaves awake in a block of the set.
  void block(std::uint32_t index, const std::uint64_t* awake) override {
    const auto members = m_.leaves.pool.members();
    const std::uint32_t base = index * kBlockBits;
    for (std::uint32_t i = 0; i < kBlockWords; ++i) {
      for (std::uint64_t w = awake[i]; w != 0; w &= w - 1) {
        const std::uint32_t rank = base + i * 64 + static_cast<std::uint32_t>(std::countr_zero(w));
        lower_degree(members[rank], (std::uint64_t{epoch_} << 32) | rank);
      }
    }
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
  FarLeaves far_;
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
  Walk(g, m, awake_margin).run();
}

}  // namespace zelkor::core::order
