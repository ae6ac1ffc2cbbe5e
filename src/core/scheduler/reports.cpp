// Descriptions of the state for people and tools (task rows, transfer
// totals, adaptive target) and the small updates that feed them; the stall
// snapshot is in stall_report.cpp.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/base/env.hpp"
#include "core/base/arith.hpp"
#include "core/base/text_forms.hpp"
#include "core/scheduler/reports.hpp"
#include "core/scheduler/settings.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;

void add_value(double& a, double b) { a += b; }
void add_value(std::uint64_t& a, std::uint64_t b) { a += b; }  // wraps, as counters do
// Adds element by element through the overloads above. Those must be declared before this
// template, because argument-dependent lookup finds nothing for plain number types.
template <class T, std::size_t N>
void add_value(std::array<T, N>& a, const std::array<T, N>& b) {
  for (std::size_t i = 0; i < N; ++i) add_value(a[i], b[i]);
}
void add_value(CodecBuckets& a, const CodecBuckets& b) {
  add_value(a.logical, b.logical);
  add_value(a.wire, b.wire);
  add_value(a.count, b.count);
}

// Adds two records field by field without naming the fields. The first visit notes the address of
// each field of the target, the second walks the source and pairs fields by position. This relies
// on visit_fields giving the same order both times. A newly visited field is summed too, provided
// add_value has an overload for its type.
template <class R>
void add_record(R& into, const R& from) {
  std::vector<void*> slots;
  visit_fields(into, [&](std::string_view, auto& f) { slots.push_back(&f); });
  std::size_t i = 0;
  visit_fields(from, [&](std::string_view, const auto& f) {
    using F = std::decay_t<decltype(f)>;
    // The cast is right because both records are of type R: the field at position i has the same
    // type in each, and decay_t strips the const and the reference from it.
    add_value(*static_cast<F*>(slots[i++]), f);
  });
}

std::optional<std::uint64_t> read_number(std::string_view v) { return parse_u64_decimal(v); }
}  // namespace

// The template is local to this file; these two give removal.cpp something to link against.
void add_metrics_into(TransferPrefixMetrics& into, const TransferPrefixMetrics& from) { add_record(into, from); }
void add_metrics_into(SpillPrefixMetrics& into, const SpillPrefixMetrics& from) { add_record(into, from); }

TaskStateInfo task_to_info(const TaskState& ts) {
  TaskStateInfo info;
  info.key = ts.key;
  info.state = std::string(to_text(ts.state));
  info.who_wants = ts.who_wants.to_vector();
  info.who_has = ts.who_has.to_vector();
  // Links are turned into keys, so the row does not point at pooled records and can outlive them.
  ts.waiters.for_each([&](const TaskState* x) { info.waiters.push_back(x->key); });
  info.dependencies = dependency_keys(ts);
  ts.dependents.for_each([&](const TaskState* x) { info.dependents.push_back(x->key); });
  info.processing_on = ts.processing_on;
  info.nbytes = ts.nbytes;
  return info;
}

TextMap<TransferPrefixMetrics> transfer_prefix_totals(SchedulerStateView state) {
  // A copy, so adding the live workers' figures leaves the state's own totals as they were. A
  // prefix seen only on live workers gets its entry on first use.
  TextMap<TransferPrefixMetrics> out = state.departed_transfer_prefixes();
  const auto& workers = state.workers();
  for (std::size_t i = 0; i < workers.size(); ++i)
    for (const auto& [prefix, m] : workers.at(i).metrics.transfer_prefixes) add_record(out[SharedText(prefix)], m);
  return out;
}

TextMap<SpillPrefixMetrics> spill_prefix_totals(SchedulerStateView state) {
  TextMap<SpillPrefixMetrics> out = state.departed_spill_prefixes();
  const auto& workers = state.workers();
  for (std::size_t i = 0; i < workers.size(); ++i)
    for (const auto& [prefix, m] : workers.at(i).metrics.spill_prefixes) add_record(out[SharedText(prefix)], m);
  return out;
}

// Keeps at most one phase per client. Events of another kind, or without a "phase" entry, are
// ignored.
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
  // A number that is missing or cannot be read counts as 0.
  auto number = [&](std::string_view name) -> std::uint64_t {
    const std::string* v = find(name);
    if (v == nullptr) return 0;
    return read_number(*v).value_or(0);
  };
  const std::uint64_t trace_id = number("trace_id");
  if (!start) {
    auto it = active_client_phases.find(client);
    // An end clears the phase only when the name matches and the trace ids agree; an end without
    // an id goes by name alone. So if "load" starts, then "fit", a late end of "load" leaves "fit"
    // in place.
    if (it != active_client_phases.end() && it->second.phase == *phase &&
        (trace_id == 0 || trace_id == it->second.trace_id))
      active_client_phases.erase(it);
    return;
  }
  // A new start replaces the client's earlier phase, which does not come back when the new one
  // ends.
  active_client_phases.insert_or_assign(client, ActiveClientPhase{*phase, metadata, trace_id, number("start_ns"), key});
}

// Estimates the threads the ready work could use, turns that into workers, and raises it when
// memory is tight. An answer below the present count depends on which idle workers can be spared.
std::uint64_t adaptive_target(SchedulerStateView state) {
  const auto& prefixes = state.prefixes();
  const auto& workers = state.workers();
  // A prefix with no measured duration still has its initial -1.0 and is taken as 0.5.
  auto effective = [&](std::uint32_t prefix) {
    if (prefix >= prefixes.size()) return 0.5;
    const double d = prefixes[prefix].duration_average;
    return d >= 0 ? d : 0.5;  // NaN fails the comparison too
  };
  std::uint64_t pending = 0;
  double work = 0.0;
  for (std::uint32_t p = 0; p < prefixes.size(); ++p) {
    // Widened to 64 bits before adding, so two large 32-bit counts cannot wrap.
    const std::uint64_t c = std::uint64_t{prefixes[p].state_counts[static_cast<std::size_t>(S::Queued)]} +
                            prefixes[p].state_counts[static_cast<std::size_t>(S::NoWorker)];
    pending += c;
    work += effective(p) * static_cast<double>(c);
  }
  const std::uint64_t nworkers = workers.size();
  // With no worker at all, ready tasks may still be in Waiting and would be missed by the counts
  // above. The scan of all tasks is made only in this case.
  if (nworkers == 0) {
    for (const auto& [_, ts] : state.tasks()) {
      if (ts->state == S::Waiting && ts->waiting_on.empty()) {
        ++pending;
        work += effective(ts->prefix);
      }
    }
  }
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < nworkers; ++i) {
    for (const TaskKey& k : workers.at(i).processing) {
      const TaskState* ts = state.task(k);
      // A task placed on a worker but still waiting for inputs is not counted as running.
      if (ts != nullptr && ts->waiting_on.empty()) {
        ++running;
        work += effective(ts->prefix);
      }
    }
  }
  // One thread for every 5.0 of expected work, but never more than there are tasks. A hundred
  // tasks of 0.5 make 50 and need 10; three tasks of 20 make 60, which would be 12, and are capped
  // at 3.
  const std::uint64_t needed = std::min(pending + running, ceil_to_u64(work / 5.0));
  std::uint64_t target;
  if (nworkers > 0) {
    const std::uint64_t total_nthreads = state.total_nthreads();
    // Divides the threads needed by the average per worker: 10 needed, with 4 workers sharing 8
    // threads, gives 10 / 8 * 4 = 5 workers. With no threads on record the division is avoided.
    target = total_nthreads != 0
                 ? ceil_to_u64(static_cast<double>(needed) / static_cast<double>(total_nthreads) *
                               static_cast<double>(nworkers))
                 : needed;
  } else {
    target = needed;
    // Tasks whose average duration is 0 add no work, yet something must run them.
    if (pending != 0) target = std::max<std::uint64_t>(target, 1);
  }
  auto memory_of = [](const SchedWorkerState& w) { return w.memory_limit ? *w.memory_limit : w.memory_bytes; };
  std::uint64_t total_memory = 0;
  std::int64_t total_managed = 0;
  for (std::size_t i = 0; i < nworkers; ++i) {
    total_memory = sat_add(total_memory, memory_of(workers.at(i)));
    total_managed = sat_add(total_managed, workers.at(i).managed_bytes);
  }
  // Managed data above 60% of all memory asks for at least twice the workers. With 4 workers of 10
  // GB the mark is 24 GB, so 25 GB managed gives a target of 8 or more.
  if (nworkers > 0 && total_memory != 0 && total_managed >= 1 &&
      0.6 * static_cast<double>(total_memory) < static_cast<double>(total_managed))
    target = std::max(target, 2 * nworkers);
  // Past this point target is not used again: the answer is the present count less the idle
  // workers that can go.
  if (target >= nworkers) return target;
  std::vector<const SchedWorkerState*> order;
  bool any_idle = false;
  for (std::size_t i = 0; i < nworkers; ++i) {
    order.push_back(&workers.at(i));
    any_idle = any_idle || workers.at(i).processing.empty();
  }
  if (!any_idle) return nworkers;
  // Busy workers come first, then those with more managed bytes. Walking it from the back thus
  // meets the idle workers holding the least data first.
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
    // The memory left must be at least twice the managed bytes. With three idle workers of 10 and
    // 6 managed, the first may go (20 left against 12) but the second may not (10 left), so the
    // answer is 2. If nothing is managed, every idle worker may go, even down to zero.
    if (2.0 * static_cast<double>(nonneg(total_managed)) > remaining) break;
    ++retire;
  }
  return nworkers > retire ? nworkers - retire : 0;
}

}  // namespace zelkor::core::scheduler
