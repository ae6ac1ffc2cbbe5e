// Descriptions of the state for people and tools (stall snapshot, task rows,
// transfer totals, adaptive target) and the small updates that feed them.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/base/env.hpp"
#include "core/base/arith.hpp"
#include "core/scheduler/settings.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/text.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;

void add_value(double& a, double b) { a += b; }
void add_value(std::uint64_t& a, std::uint64_t b) { a += b; }  // wraps, as counters do
template <class T, std::size_t N>
void add_value(std::array<T, N>& a, const std::array<T, N>& b) {
  for (std::size_t i = 0; i < N; ++i) add_value(a[i], b[i]);
}
void add_value(CodecBuckets& a, const CodecBuckets& b) {
  add_value(a.logical, b.logical);
  add_value(a.wire, b.wire);
  add_value(a.count, b.count);
}

template <class R>
void add_record(R& into, const R& from) {
  std::vector<void*> slots;
  visit_fields(into, [&](std::string_view, auto& f) { slots.push_back(&f); });
  std::size_t i = 0;
  visit_fields(from, [&](std::string_view, const auto& f) {
    using F = std::decay_t<decltype(f)>;
    add_value(*static_cast<F*>(slots[i++]), f);
  });
}

std::optional<std::uint64_t> read_number(std::string_view v) { return parse_u64_decimal(v); }
}  // namespace

void add_metrics_into(TransferPrefixMetrics& into, const TransferPrefixMetrics& from) { add_record(into, from); }
void add_metrics_into(SpillPrefixMetrics& into, const SpillPrefixMetrics& from) { add_record(into, from); }

TaskStateInfo SchedulerState::task_to_info(const TaskState& ts) const {
  TaskStateInfo info;
  info.key = ts.key;
  info.state = std::string(to_text(ts.state));
  info.who_wants = ts.who_wants.to_vector();
  info.who_has = ts.who_has.to_vector();
  ts.waiters.for_each([&](const TaskState* x) { info.waiters.push_back(x->key); });
  info.dependencies = dependency_keys(ts);
  ts.dependents.for_each([&](const TaskState* x) { info.dependents.push_back(x->key); });
  info.processing_on = ts.processing_on;
  info.nbytes = ts.nbytes;
  return info;
}

TextMap<TransferPrefixMetrics> SchedulerState::transfer_prefix_totals() const {
  TextMap<TransferPrefixMetrics> out = departed_transfer_prefixes;
  for (std::size_t i = 0; i < workers.size(); ++i)
    for (const auto& [prefix, m] : workers.at(i).metrics.transfer_prefixes) add_record(out[SharedText(prefix)], m);
  return out;
}

TextMap<SpillPrefixMetrics> SchedulerState::spill_prefix_totals() const {
  TextMap<SpillPrefixMetrics> out = departed_spill_prefixes;
  for (std::size_t i = 0; i < workers.size(); ++i)
    for (const auto& [prefix, m] : workers.at(i).metrics.spill_prefixes) add_record(out[SharedText(prefix)], m);
  return out;
}

void SchedulerState::update_active_client_phase(const ClientId& client, std::string_view kind,
                                                const std::optional<TaskKey>& key,
                                                const std::vector<std::pair<std::string, std::string>>& metadata) {
  const bool start = kind == "client_phase_start";
  if (!start && kind != "client_phase_end") return;
  auto find = [&](std::string_view name) -> const std::string* {
    for (const auto& [k, v] : metadata)
      if (k == name) return &v;
    return nullptr;
  };
  const std::string* phase = find("phase");
  if (phase == nullptr) return;
  auto number = [&](std::string_view name) -> std::uint64_t {
    const std::string* v = find(name);
    if (v == nullptr) return 0;
    return read_number(*v).value_or(0);
  };
  const std::uint64_t trace_id = number("trace_id");
  if (!start) {
    auto it = active_client_phases.find(client);
    if (it != active_client_phases.end() && it->second.phase == *phase &&
        (trace_id == 0 || trace_id == it->second.trace_id))
      active_client_phases.erase(it);
    return;
  }
  active_client_phases.insert_or_assign(client, ActiveClientPhase{*phase, metadata, trace_id, number("start_ns"), key});
}

std::uint64_t SchedulerState::adaptive_target() const {
  auto effective = [&](std::uint32_t prefix) {
    if (prefix >= prefixes.size()) return 0.5;
    const double d = prefixes[prefix].duration_average;
    return d >= 0 ? d : 0.5;  // NaN fails the comparison too
  };
  std::uint64_t pending = 0;
  double work = 0.0;
  for (std::uint32_t p = 0; p < prefixes.size(); ++p) {
    const std::uint64_t c = std::uint64_t{prefixes[p].state_counts[static_cast<std::size_t>(S::Queued)]} +
                            prefixes[p].state_counts[static_cast<std::size_t>(S::NoWorker)];
    pending += c;
    work += effective(p) * static_cast<double>(c);
  }
  const std::uint64_t nworkers = workers.size();
  if (nworkers == 0) {
    for (const auto& [_, ts] : tasks) {
      if (ts->state == S::Waiting && ts->waiting_on.empty()) {
        ++pending;
        work += effective(ts->prefix);
      }
    }
  }
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < nworkers; ++i) {
    for (const TaskKey& k : workers.at(i).processing) {
      const TaskState* ts = task(k);
      if (ts != nullptr && ts->waiting_on.empty()) {
        ++running;
        work += effective(ts->prefix);
      }
    }
  }
  const std::uint64_t needed = std::min(pending + running, ceil_to_u64(work / 5.0));
  std::uint64_t target;
  if (nworkers > 0) {
    target = total_nthreads != 0
                 ? ceil_to_u64(static_cast<double>(needed) / static_cast<double>(total_nthreads) *
                               static_cast<double>(nworkers))
                 : needed;
  } else {
    target = needed;
    if (pending != 0) target = std::max<std::uint64_t>(target, 1);
  }
  auto memory_of = [](const SchedWorkerState& w) { return w.memory_limit ? *w.memory_limit : w.memory_bytes; };
  std::uint64_t total_memory = 0;
  std::int64_t total_managed = 0;
  for (std::size_t i = 0; i < nworkers; ++i) {
    total_memory = sat_add(total_memory, memory_of(workers.at(i)));
    total_managed = sat_add(total_managed, workers.at(i).managed_bytes);
  }
  if (nworkers > 0 && total_memory != 0 && total_managed >= 1 &&
      0.6 * static_cast<double>(total_memory) < static_cast<double>(total_managed))
    target = std::max(target, 2 * nworkers);
  if (target >= nworkers) return target;
  std::vector<const SchedWorkerState*> order;
  bool any_idle = false;
  for (std::size_t i = 0; i < nworkers; ++i) {
    order.push_back(&workers.at(i));
    any_idle = any_idle || workers.at(i).processing.empty();
  }
  if (!any_idle) return nworkers;
  std::stable_sort(order.begin(), order.end(), [](const SchedWorkerState* a, const SchedWorkerState* b) {
    const bool ab = !a->processing.empty(), bb = !b->processing.empty();
    if (ab != bb) return ab;
    return a->managed_bytes > b->managed_bytes;
  });
  double remaining = static_cast<double>(total_memory);
  std::uint64_t retire = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (!(*it)->processing.empty()) break;
    remaining = std::max(remaining - static_cast<double>(memory_of(**it)), 0.0);
    if (2.0 * static_cast<double>(nonneg(total_managed)) > remaining) break;
    ++retire;
  }
  return nworkers > retire ? nworkers - retire : 0;
}

std::string SchedulerState::stall_snapshot() const {
  std::string out;
  if (auto e = try_validate_state()) out += "validation_error: " + e->to_text() + "\n";
  std::int64_t pending_bytes = 0;
  for (const auto& [_, pt] : pending_transfers)
    pending_bytes = sat_add(pending_bytes, sat_mul(pt.nbytes, std::max<std::uint64_t>(pt.copies, 1)));
  const std::uint64_t now = now_.now_ns;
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
      tasks.size(), workers.size(), clients.size(), queued.size(), pending_transfers.size(), pending_bytes,
      pending_transfer_bytes, incoming, outbound_q, outbound_bytes);

  auto is_queued = [&](const TaskKey& k, const WorkerAddress& d, const WorkerAddress& holder) {
    const SchedWorkerState* ws = worker(d);
    if (ws == nullptr) return false;
    return std::any_of(ws->outbound.begin(), ws->outbound.end(),
                       [&](const OutboundEntry& e) { return e.key == k && e.holder == holder; });
  };
  if (!pending_transfers.empty()) {
    std::uint64_t started = 0, queued_n = 0, both = 0, orphaned = 0, dead_source = 0, dead_dest = 0, missing = 0,
                  dest_has = 0, oldest = 0;
    std::vector<std::string> orphans, samples;
    for (const auto& [id, pt] : pending_transfers) {
      auto lease = pending_transfer_leases.find(id);
      const bool q = is_queued(id.key, id.dest, pt.holder);
      if (lease != pending_transfer_leases.end()) {
        ++started;
        if (q) {
          ++queued_n;
          ++both;
        }
        const std::uint64_t age = now > lease->second ? now - lease->second : 0;
        oldest = std::max(oldest, age);
        if (samples.size() < 12)
          samples.push_back(fmt::format("{} {}->{} age={:.3f}s", id.key.view(), pt.holder.view(), id.dest.view(),
                                        static_cast<double>(age) / 1e9));
      } else if (q) {
        ++queued_n;
      } else {
        ++orphaned;
        if (orphans.size() < 12) orphans.push_back(fmt::format("{} {}->{}", id.key.view(), pt.holder.view(), id.dest.view()));
      }
      if (!is_worker(pt.holder)) ++dead_source;
      if (!is_worker(id.dest)) ++dead_dest;
      const TaskState* ts = task(id.key);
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

  if (!workers.empty()) {
    std::vector<const SchedWorkerState*> sorted;
    for (std::size_t i = 0; i < workers.size(); ++i) sorted.push_back(&workers.at(i));
    std::sort(sorted.begin(), sorted.end(),
              [](const SchedWorkerState* a, const SchedWorkerState* b) { return a->address.view() < b->address.view(); });
    out +=
        "workers: addr sched_proc worker_ready worker_exec worker_wait worker_disk pending_in pending_count outbound_q "
        "outbound_bytes paused active_io\n";
    for (std::size_t i = 0; i < sorted.size() && i < 12; ++i) {
      const SchedWorkerState& w = *sorted[i];
      out += fmt::format("  {} {} {} {} {} {} {} {} {} {} {} {}\n", w.address.view(), w.processing.size(),
                         w.metrics.ready_count, w.metrics.executing_count, w.metrics.waiting_count,
                         w.metrics.waiting_on_disk_count, w.incoming_bytes, w.incoming_count, w.outbound.size(),
                         w.deferred_bytes, w.metrics.paused, w.metrics.active_io);
    }
    if (sorted.size() > 12) out += fmt::format("  ... {} more workers\n", sorted.size() - 12);
    std::vector<const SchedWorkerState*> suspects;
    for (const auto* w : sorted) {
      if (suspects.size() >= 12) break;
      if (!w->processing.empty() && w->metrics.ready_count == 0 && w->metrics.executing_count == 0 &&
          w->metrics.waiting_count == 0 && w->metrics.waiting_on_disk_count == 0)
        suspects.push_back(w);
    }
    if (!suspects.empty()) {
      std::vector<std::string> addrs;
      for (const auto* w : suspects) addrs.push_back(w->address.str());
      out += "suspect_workers: scheduler_has_processing_but_worker_reports_idle=" + list_form(addrs) + "\n";
      for (const auto* w : suspects) {
        std::vector<std::string> keys;
        for (const auto& k : w->processing) {
          if (keys.size() >= 12) break;
          keys.push_back(k.str());
        }
        out += fmt::format("suspect_worker_processing_samples: worker={} total={} samples={}\n", w->address.view(),
                           w->processing.size(), list_form(keys));
      }
    }
  }

  if (!pending_transfers.empty()) {
    struct Group {
      WorkerAddress src, dest;
      std::uint64_t count = 0;
      std::int64_t bytes = 0;
      TaskKey sample;
    };
    std::vector<Group> groups_list;
    for (const auto& [id, pt] : pending_transfers) {
      const std::uint64_t c = std::max<std::uint64_t>(pt.copies, 1);
      auto it = std::find_if(groups_list.begin(), groups_list.end(),
                             [&](const Group& g) { return g.src == pt.holder && g.dest == id.dest; });
      if (it == groups_list.end()) {
        groups_list.push_back(Group{pt.holder, id.dest, 0, 0, id.key});
        it = std::prev(groups_list.end());
      }
      it->count += c;
      it->bytes = sat_add(it->bytes, sat_mul(pt.nbytes, c));
    }
    std::stable_sort(groups_list.begin(), groups_list.end(),
                     [](const Group& a, const Group& b) { return a.bytes > b.bytes; });
    out += "pending_transfer_groups: src -> dest count bytes sample_key\n";
    for (std::size_t i = 0; i < groups_list.size() && i < 12; ++i)
      out += fmt::format("  {} -> {} count={} bytes={} sample={}\n", groups_list[i].src.view(),
                         groups_list[i].dest.view(), groups_list[i].count, groups_list[i].bytes,
                         groups_list[i].sample.view());
  }

  std::vector<std::string> missing_items, remote_items;
  for (const auto& [k, ts] : tasks) {
    if (ts->state != S::Processing || !ts->processing_on) continue;
    const WorkerAddress& w = *ts->processing_on;
    std::vector<std::string> remote, missing;
    std::size_t nremote = 0, nmissing = 0;
    for (const TaskState* link : ts->dependencies) {
      const TaskState* dep = known(link);
      if (dep == nullptr || dep->state != S::Memory) continue;
      const TaskKey& d = dep->key;
      if (dep->who_has.contains(w)) continue;
      ++nremote;
      if (remote.size() < 12) remote.push_back(d.str());
      if (!pending_transfers.contains(TransferRef{d, w})) {
        ++nmissing;
        if (missing.size() < 12) missing.push_back(d.str());
      }
    }
    auto item = [&](std::string_view label, const std::vector<std::string>& keys, std::size_t total) {
      std::string s = fmt::format("{} on {} {}={}", k.view(), w.view(), label, list_form(keys));
      if (total > keys.size()) s += fmt::format(" (+{} more)", total - keys.size());
      return s;
    };
    if (nmissing > 0 && missing_items.size() < 12) missing_items.push_back(item("missing_transfer_for", missing, nmissing));
    if (nremote > 0 && remote_items.size() < 12) remote_items.push_back(item("remote_deps", remote, nremote));
  }
  if (!missing_items.empty()) out += "processing_missing_transfers: " + list_form(missing_items) + "\n";
  if (!remote_items.empty()) out += "processing_with_remote_deps: " + list_form(remote_items) + "\n";

  std::vector<std::string> ready;
  for (const auto& [k, ts] : tasks) {
    if (ready.size() >= 12) break;
    if (ts->state == S::Waiting && ts->waiting_on.empty()) ready.push_back(k.str());
  }
  if (!ready.empty()) out += "ready_waiting_samples: " + list_form(ready) + "\n";
  return out;
}

}  // namespace zelkor::core::scheduler
