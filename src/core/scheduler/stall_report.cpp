// The stall snapshot: lines that tell why work may not move, each group of
// lines a step of its own over the state's view. Lists show at most 12 items.

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/base/arith.hpp"
#include "core/base/text_forms.hpp"
#include "core/scheduler/reports.hpp"
#include "core/scheduler/validator.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;

constexpr std::size_t kShown = 12;

// The table sizes, the bytes of the transfer orders and of the workers' queues.
void state_line(SchedulerStateView s, std::string& out) {
  // Recomputed from the orders and printed beside the state's own pending_transfer_bytes(), so a
  // difference between the two shows. An order with copies 0 counts once: 100 bytes add 100, and
  // with copies 3 they add 300.
  std::int64_t pending_bytes = 0;
  for (const auto& [_, pt] : s.pending_transfers())
    pending_bytes = sat_add(pending_bytes, sat_mul(pt.nbytes, std::max<std::uint64_t>(pt.copies, 1)));
  const auto& workers = s.workers();
  std::uint64_t incoming = 0, outbound_q = 0;
  std::int64_t outbound_bytes = 0;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    incoming += workers.at(i).incoming_count;
    outbound_q += workers.at(i).outbound.size();
    outbound_bytes = sat_add(outbound_bytes, workers.at(i).deferred_bytes);
  }
  out += fmt::format(
      "state: tasks={} workers={} clients={} queued={} pending_transfers={} pending_bytes={} total_pending_bytes={} "
      "pending_incoming_count={} outbound_queued={} outbound_bytes={}\n",
      s.tasks().size(), workers.size(), s.clients().size(), s.queued().size(), s.pending_transfers().size(),
      pending_bytes, s.pending_transfer_bytes(), incoming, outbound_q, outbound_bytes);
}

// How the transfer orders stand: started (leased), held back in a queue,
// neither, and whether their ends are still there.
void pending_transfer_lines(SchedulerStateView s, std::string& out) {
  // Held-back orders sit in the destination's outbound queue, and key and holder must both match.
  // A destination that is no longer a worker has no queue to search, so its order counts as not
  // queued.
  auto is_queued = [&](const TaskKey& k, const WorkerAddress& d, const WorkerAddress& holder) {
    const SchedWorkerState* ws = s.worker(d);
    if (ws == nullptr) return false;
    return std::any_of(ws->outbound.begin(), ws->outbound.end(),
                       [&](const OutboundEntry& e) { return e.key == k && e.holder == holder; });
  };
  // Read once, so that all ages are measured against the same instant.
  const std::uint64_t now = s.now().now_ns;
  std::uint64_t started = 0, queued_n = 0, both = 0, orphaned = 0, dead_source = 0, dead_dest = 0, missing = 0,
                dest_has = 0, oldest = 0;
  std::vector<std::string> orphans, samples;
  for (const auto& [id, pt] : s.pending_transfers()) {
    // An order with both a lease and a queue entry adds to started, queued and both; one with
    // neither is orphaned. So started + queued - both + orphaned is the number of orders: with 3
    // leased, one of them also queued, 1 only queued and 1 with neither, that is 3 + 2 - 1 + 1 =
    // 5.
    auto lease = s.pending_transfer_leases().find(id);
    const bool q = is_queued(id.key, id.dest, pt.holder);
    if (lease != s.pending_transfer_leases().end()) {
      ++started;
      if (q) {
        ++queued_n;
        ++both;
      }
      // Times are unsigned nanoseconds, so a lease stamped later than now would wrap to a huge
      // age; it counts as 0 instead. The oldest age covers every started order, not just the
      // samples shown.
      const std::uint64_t age = now > lease->second ? now - lease->second : 0;
      oldest = std::max(oldest, age);
      if (samples.size() < kShown)
        samples.push_back(fmt::format("{} {}->{} age={:.3f}s", id.key.view(), pt.holder.view(), id.dest.view(),
                                      static_cast<double>(age) / 1e9));
    } else if (q) {
      ++queued_n;
    } else {
      ++orphaned;
      if (orphans.size() < kShown)
        orphans.push_back(fmt::format("{} {}->{}", id.key.view(), pt.holder.view(), id.dest.view()));
    }
    // These checks are independent of the sorting above and of each other, so one order can raise
    // several counters.
    if (!s.is_worker(pt.holder)) ++dead_source;
    if (!s.is_worker(id.dest)) ++dead_dest;
    const TaskState* ts = s.task(id.key);
    // The source counts as missing its data when the task is unknown, is not in Memory, or does
    // not list the holder in who_has.
    if (ts == nullptr || ts->state != S::Memory || !ts->who_has.contains(pt.holder)) ++missing;
    if (ts != nullptr && ts->who_has.contains(id.dest)) ++dest_has;
  }
  out += fmt::format(
      "pending_transfer_invariants: started={} queued={} started_and_queued={} orphaned={} dead_source={} "
      "dead_dest={} source_missing_data={} dest_already_has_data={} oldest_started_age={:.3f}s\n",
      started, queued_n, both, orphaned, dead_source, dead_dest, missing, dest_has, static_cast<double>(oldest) / 1e9);
  if (!orphans.empty()) out += "pending_transfer_orphans: " + list_form(orphans) + "\n";
  if (!samples.empty()) out += "pending_transfer_started_samples: " + list_form(samples) + "\n";
}

// The workers by address with their figures, and those the scheduler keeps
// tasks on that report nothing to do.
void worker_lines(SchedulerStateView s, std::string& out) {
  const auto& workers = s.workers();
  // Pointers are sorted, not the workers, so the state's table keeps its order. Sorting by address
  // makes successive snapshots easy to compare.
  std::vector<const SchedWorkerState*> sorted;
  for (std::size_t i = 0; i < workers.size(); ++i) sorted.push_back(&workers.at(i));
  std::sort(sorted.begin(), sorted.end(),
            [](const SchedWorkerState* a, const SchedWorkerState* b) { return a->address.view() < b->address.view(); });
  out +=
      "workers: addr sched_proc worker_ready worker_exec worker_wait worker_disk pending_in pending_count outbound_q "
      "outbound_bytes paused active_io\n";
  for (std::size_t i = 0; i < sorted.size() && i < kShown; ++i) {
    const SchedWorkerState& w = *sorted[i];
    out += fmt::format("  {} {} {} {} {} {} {} {} {} {} {} {}\n", w.address.view(), w.processing.size(),
                       w.metrics.ready_count, w.metrics.executing_count, w.metrics.waiting_count,
                       w.metrics.waiting_on_disk_count, w.incoming_bytes, w.incoming_count, w.outbound.size(),
                       w.deferred_bytes, w.metrics.paused, w.metrics.active_io);
  }
  // With 15 workers, 12 rows are followed by "... 3 more workers".
  if (sorted.size() > kShown) out += fmt::format("  ... {} more workers\n", sorted.size() - kShown);
  // Searched among all workers, so one beyond the printed rows can still be named here.
  std::vector<const SchedWorkerState*> suspects;
  for (const auto* w : sorted) {
    if (suspects.size() >= kShown) break;
    // All four reported counts must be zero; a single task waiting on disk is enough to clear the
    // worker.
    if (!w->processing.empty() && w->metrics.ready_count == 0 && w->metrics.executing_count == 0 &&
        w->metrics.waiting_count == 0 && w->metrics.waiting_on_disk_count == 0)
      suspects.push_back(w);
  }
  if (suspects.empty()) return;
  std::vector<std::string> addrs;
  for (const auto* w : suspects) addrs.push_back(w->address.str());
  out += "suspect_workers: scheduler_has_processing_but_worker_reports_idle=" + list_form(addrs) + "\n";
  for (const auto* w : suspects) {
    std::vector<std::string> keys;
    // The samples stop at kShown while total below gives the full size: 30 tasks print total=30
    // and 12 keys.
    for (const auto& k : w->processing) {
      if (keys.size() >= kShown) break;
      keys.push_back(k.str());
    }
    out += fmt::format("suspect_worker_processing_samples: worker={} total={} samples={}\n", w->address.view(),
                       w->processing.size(), list_form(keys));
  }
}

// The transfer orders per (holder, destination), the most bytes first.
void transfer_group_lines(SchedulerStateView s, std::string& out) {
  struct Group {
    WorkerAddress src, dest;
    std::uint64_t count = 0;
    std::int64_t bytes = 0;
    TaskKey sample;
  };
  std::vector<Group> groups_list;
  for (const auto& [id, pt] : s.pending_transfers()) {
    // Same rule for copies as in state_line, so a group's count is of copies and can exceed its
    // number of orders.
    const std::uint64_t c = std::max<std::uint64_t>(pt.copies, 1);
    auto it = std::find_if(groups_list.begin(), groups_list.end(),
                           [&](const Group& g) { return g.src == pt.holder && g.dest == id.dest; });
    if (it == groups_list.end()) {
      groups_list.push_back(Group{pt.holder, id.dest, 0, 0, id.key});
      // push_back may move the groups and invalidate iterators, so the new one is looked up again.
      // Its sample stays the key of the first order met for the pair.
      it = std::prev(groups_list.end());
    }
    it->count += c;
    it->bytes = sat_add(it->bytes, sat_mul(pt.nbytes, c));
  }
  // Stable, so pairs with equal bytes stay in the order they were first met.
  std::stable_sort(groups_list.begin(), groups_list.end(),
                   [](const Group& a, const Group& b) { return a.bytes > b.bytes; });
  out += "pending_transfer_groups: src -> dest count bytes sample_key\n";
  for (std::size_t i = 0; i < groups_list.size() && i < kShown; ++i)
    out += fmt::format("  {} -> {} count={} bytes={} sample={}\n", groups_list[i].src.view(),
                       groups_list[i].dest.view(), groups_list[i].count, groups_list[i].bytes,
                       groups_list[i].sample.view());
}

// Processing tasks whose inputs are held elsewhere, and those of them with
// no transfer order to their worker.
void remote_input_lines(SchedulerStateView s, std::string& out) {
  std::vector<std::string> missing_items, remote_items;
  for (const auto& [k, ts] : s.tasks()) {
    // The check on processing_on also guards the dereference below.
    if (ts->state != S::Processing || !ts->processing_on) continue;
    const WorkerAddress& w = *ts->processing_on;
    std::vector<std::string> remote, missing;
    std::size_t nremote = 0, nmissing = 0;
    for (const TaskState* link : ts->dependencies) {
      const TaskState* dep = known(link);
      // Only inputs in Memory are considered; one that is not there has no copy to fetch yet.
      if (dep == nullptr || dep->state != S::Memory) continue;
      const TaskKey& d = dep->key;
      if (dep->who_has.contains(w)) continue;
      ++nremote;
      if (remote.size() < kShown) remote.push_back(d.str());
      // Looked up by key and destination alone, so an order from whichever holder counts.
      if (!s.pending_transfers().contains(TransferRef{d, w})) {
        ++nmissing;
        if (missing.size() < kShown) missing.push_back(d.str());
      }
    }
    // The totals count past the cap: 15 remote inputs list 12 keys and then "(+3 more)".
    auto item = [&](std::string_view label, const std::vector<std::string>& keys, std::size_t total) {
      std::string text = fmt::format("{} on {} {}={}", k.view(), w.view(), label, list_form(keys));
      if (total > keys.size()) text += fmt::format(" (+{} more)", total - keys.size());
      return text;
    };
    // Missing inputs are a subset of the remote ones, so a task that qualifies here also qualifies
    // for the list below; each list has its own cap.
    if (nmissing > 0 && missing_items.size() < kShown)
      missing_items.push_back(item("missing_transfer_for", missing, nmissing));
    if (nremote > 0 && remote_items.size() < kShown) remote_items.push_back(item("remote_deps", remote, nremote));
  }
  if (!missing_items.empty()) out += "processing_missing_transfers: " + list_form(missing_items) + "\n";
  if (!remote_items.empty()) out += "processing_with_remote_deps: " + list_form(remote_items) + "\n";
}

// Waiting tasks with nothing left to wait on.
void ready_waiting_line(SchedulerStateView s, std::string& out) {
  std::vector<std::string> ready;
  for (const auto& [k, ts] : s.tasks()) {
    // Stops at the twelfth find, so the line gives samples and no total.
    if (ready.size() >= kShown) break;
    if (ts->state == S::Waiting && ts->waiting_on.empty()) ready.push_back(k.str());
  }
  if (!ready.empty()) out += "ready_waiting_samples: " + list_form(ready) + "\n";
}

}  // namespace

// A validation error becomes the first line and does not stop the rest, since a broken state is
// when the other figures matter. The state line is written every time; the other groups appear
// only when they have something to show.
std::string stall_snapshot(SchedulerStateView state) {
  std::string out;
  if (auto e = try_validate_state(state)) out += "validation_error: " + e->to_text() + "\n";
  state_line(state, out);
  if (!state.pending_transfers().empty()) pending_transfer_lines(state, out);
  if (!state.workers().empty()) worker_lines(state, out);
  if (!state.pending_transfers().empty()) transfer_group_lines(state, out);
  remote_input_lines(state, out);
  ready_waiting_line(state, out);
  return out;
}

}  // namespace zelkor::core::scheduler
