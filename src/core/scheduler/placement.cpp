// Placement: the root-ish gate, the candidates and the cost of each, and the
// choice among them.

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/base/arith.hpp"
#include "core/scheduler/perf.hpp"
#include "core/scheduler/placement.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;
// Bytes per second, used until a worker has moved enough data to be measured. For the network it
// is also a floor: see network_speed.
constexpr double kDefaultSpeed = 200'000'000.0;

// Divisor for an input's transfer time, so that a widely used input weighs less on where one
// dependent goes. It jumps at six: 5 dependents give 1, 6 give 6, 20 give 8.
double spread_of(const TaskState& dep) {
  const auto n = dep.dependents.size();
  return n >= 6 ? static_cast<double>(std::min<std::size_t>(n, 8)) : 1.0;
}
}  // namespace

// ---- the decision

std::optional<WorkerAddress> Placement::decide_worker(const TaskState& ts, std::span<const TaskState* const> deps) {
  const std::uint64_t t0 = steady_ns();
  const std::uint64_t counter = decisions_++;
  const std::int64_t expected_nbytes = expected_nbytes_of(ts.prefix);
  // Up to 32 inputs are checked one by one for each candidate. Beyond that they are summed once,
  // and each candidate then costs a few map lookups instead of a scan of all inputs.
  const bool per_dep = ts.dependencies.size() <= 32;
  std::int64_t release_nbytes = 0;
  // An input with a single dependent and no client wanting it can go once this task is done, so
  // its bytes are set against the task's own growth in objective_tail.
  for (const TaskState* dep : deps) {
    if (dep != nullptr && dep->dependents.size() == 1 && dep->who_wants.empty())
      release_nbytes = sat_add(release_nbytes, dep->nbytes);
  }
  std::vector<DepCost>& recs = dep_cost_scratch_;
  std::vector<const SchedWorkerState*>& cands = candidate_scratch_;
  recs.clear();
  cands.clear();
  AggregateCost agg;
  if (per_dep) {
    build_dep_costs(deps, recs);
  } else {
    agg = build_aggregate_cost(ts);
    // build_aggregate_cost leaves this field at 0; it has to be filled in before
    // worker_objective_aggregate reads it.
    agg.release_nbytes = release_nbytes;
  }
  // Null stands for an address in a record that no longer resolves to a registered worker. A
  // holder may already be in the sample, hence the search for duplicates.
  auto add_unique = [&](const SchedWorkerState* w) {
    if (w == nullptr || w->nthreads == 0) return;
    for (const auto* c : cands)
      if (c == w) return;
    cands.push_back(w);
  };
  // A worker without threads could never start the task.
  if (ts.worker_restrictions) {
    // Restrictions replace the sample and the holders altogether: if none of the named workers is
    // registered with threads, the decision is nullopt, even while others are free.
    for (const WorkerAddress& a : *ts.worker_restrictions)
      if (const SchedWorkerState* w = s_.worker(a); w != nullptr && w->nthreads > 0) cands.push_back(w);
  } else {
    push_spread_sample(counter, cands);
    if (per_dep) {
      for (const TaskState* dep : deps) {
        if (dep == nullptr) continue;
        dep->who_has.for_each([&](const WorkerAddress& h) { add_unique(s_.worker(h)); });
        // The worker computing an input will hold it when it finishes, so it competes like a
        // holder, and the cost functions charge it no transfer for that input.
        if (dep->processing_on) add_unique(s_.worker(*dep->processing_on));
      }
    } else {
      for (const WorkerAddress& a : agg.local_order) add_unique(s_.worker(a));
    }
  }
  const SchedWorkerState* best = nullptr;
  Cost best_cost;
  for (const SchedWorkerState* w : cands) {
    Cost c = per_dep ? worker_objective(ts.dependencies.size(), *w, recs, expected_nbytes, release_nbytes)
                     : worker_objective_aggregate(*w, agg, expected_nbytes);
    // Of equal costs the one fetching fewer inputs wins, then the one holding
    // less: otherwise an idle holder of a small input loses to any idle
    // worker holding nothing, and every step of a chain pays a transfer.
    if (best == nullptr || std::tuple(c.cost_us, c.fetches, c.managed_bytes) <
                               std::tuple(best_cost.cost_us, best_cost.fetches, best_cost.managed_bytes)) {
      // The comparison is strict, so on a full tie the earlier candidate stays. The sample comes
      // before the holders and starts one position further at each decision, which spreads equal
      // choices over the workers.
      best = w;
      best_cost = c;
    }
  }
  scheduler_perf().decisions.add(steady_ns() - t0);
  if (best == nullptr) return std::nullopt;
  return best->address;
}

// An unknown prefix, or one with no task in memory, gives 0, so the task is then costed as if it
// produced nothing. Three tasks in memory with 900 bytes between them give 300.
std::int64_t Placement::expected_nbytes_of(std::uint32_t prefix) const {
  const auto& prefixes = s_.prefixes();
  if (prefix >= prefixes.size()) return 0;
  const auto& p = prefixes[prefix];
  const std::uint32_t n = p.state_counts[static_cast<std::size_t>(S::Memory)];
  return n == 0 ? 0 : p.memory_bytes / static_cast<std::int64_t>(n);
}

// ---- the root-ish gate

bool Placement::is_rootish(const TaskState& ts) {
  // The last test needs five dependents per input: with 2 inputs, 10 dependents pass and 9 do not.
  const std::size_t d = ts.dependencies.size();
  if (d == 0) return true;
  if (d == 1) {
    const TaskState* dep = known(ts.dependencies.front());
    if (dep != nullptr && dep->wide) return true;
  }
  return ts.dependents.size() >= 5 * d;
}

// Aims at a fixed backlog in seconds per thread: with a target of 10 s, tasks averaging 2 s get 5
// slots. The result stays between the minimum and m; taking the smaller of the minimum and m keeps
// the lower bound from passing the upper when m is tuned low. A negative or NaN average means no
// duration is known yet, and a zero one returns m before the division.
double Placement::slot_multiplier(std::uint32_t prefix) const {
  const SchedulerTuning& tuning = s_.tuning();
  const auto& prefixes = s_.prefixes();
  const double m = tuning.rootish_multiplier;
  if (prefix >= prefixes.size()) return std::min(tuning.rootish_unknown_multiplier, m);
  const double e = prefixes[prefix].duration_average;
  if (e < 0 || std::isnan(e)) return std::min(tuning.rootish_unknown_multiplier, m);
  if (e == 0) return m;
  return std::min(std::max(tuning.rootish_target_backlog_secs / e, std::min(tuning.rootish_min_multiplier, m)), m);
}

// A limit of 0 counts as no limit. With m = 4, 2 threads and projected memory at half the gate's
// share, the worker gets 4 of its 8 slots; at the full share or above it gets none. The floor of
// 1.0 on the divisor avoids dividing by zero.
double Placement::rootish_slots(const SchedWorkerState& w, double m) const {
  const double threads = static_cast<double>(w.usable_threads());
  const std::uint64_t limit = w.memory_limit.value_or(0);
  if (limit == 0) return std::min(m, 2.0) * threads;
  const double p = static_cast<double>(projected_memory(w));
  const double denom = std::max(s_.tuning().rootish_gate_fraction * static_cast<double>(limit), 1.0);
  return m * threads * std::max(1.0 - p / denom, 0.0);
}

bool Placement::rootish_gate_has_slot(const TaskState& ts) const {
  const auto& workers = s_.workers();
  const double m = slot_multiplier(ts.prefix);
  relaxed_add(scheduler_perf().rootish_workers_scanned, workers.size());
  bool any_limit = false;
  // A single worker with a limit switches the whole scan to the memory-aware rule, under which
  // load is every processing task and not just the runnable ones.
  for (std::size_t i = 0; i < workers.size() && !any_limit; ++i) any_limit = workers.at(i).memory_limit.has_value();
  std::uint64_t free = 0;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const SchedWorkerState& w = workers.at(i);
    if (any_limit) {
      const std::uint64_t load = w.processing.size();
      // A worker's slots never exceed m x threads: one whose load reaches
      // that bound adds nothing, whatever its memory.
      if (load >= ceil_to_u64(m * static_cast<double>(w.usable_threads()))) continue;
      // The slots are rounded up before the load is taken off, so an idle worker with only a
      // fraction of a slot left still takes one task.
      free = sat_add(free, sub_floor0(ceil_to_u64(rootish_slots(w, m)), load));
    } else {
      free = sat_add(free, sub_floor0(ceil_to_u64(std::min(m, 2.0) * static_cast<double>(w.usable_threads())),
                                      w.runnable_count()));
    }
    if (free >= 1) return true;
  }
  return free >= 1;
}

bool Placement::rootish_gate_open(const TaskState& ts, Change change) {
  // Pass 0 never matches, since changes outside the engine's loop have no guarantee that nothing
  // ran in between.
  if (change.pass != 0 && gate_memo_.pass == change.pass && gate_memo_.change + 1 == change.number &&
      gate_memo_.prefix == ts.prefix) {
    // Moving the memo forward carries the answer along the run: closed at change 7, it serves 8,
    // then 9. A gap, such as 11 after 9, forces a new scan.
    gate_memo_.change = change.number;
    return false;
  }
  if (rootish_gate_has_slot(ts)) return true;
  gate_memo_ = GateMemo{change.pass, change.number, ts.prefix};
  return false;
}

// ---- costs

std::int64_t Placement::projected_memory(const SchedWorkerState& w) noexcept {
  std::int64_t estimate = w.managed_bytes;
  estimate = sat_add(estimate, nonneg(w.incoming_bytes));
  estimate = sat_add(estimate, nonneg(w.deferred_bytes));
  estimate = sat_add(estimate, nonneg(w.expected_output_bytes));
  const std::int64_t reported_managed = u64_to_i64(w.metrics.managed_memory_bytes);
  const std::int64_t reported_memory = u64_to_i64(w.metrics.memory_bytes);
  // Takes the larger of the worker's report and the scheduler's estimate, as the report may lag
  // behind recent placements, then adds the memory the worker reports beyond its managed bytes.
  // With an estimate of 300, reported managed 200 and reported memory 500, the result is 300 + 300
  // = 600.
  return sat_add(std::max(reported_managed, estimate), nonneg(reported_memory - reported_managed));
}

// A measurement counts only after 10 MB received and only when it is at least the default: a
// worker measured at 50 MB/s is still costed at 200 MB/s.
double Placement::network_speed(const SchedWorkerState& w) noexcept {
  const double bw = w.metrics.recv_bandwidth;
  if (w.metrics.bytes_received > 9'999'999 && bw >= kDefaultSpeed) return bw;
  return kDefaultSpeed;
}

// Unlike the network speed, this may fall below the default: 50 MB read in 0.5 s gives 100 MB/s.
// The test for zero time guards the division.
double Placement::unspill_speed(const SchedWorkerState& w) noexcept {
  if (w.metrics.unspill_bytes >= 10'000'000 && w.metrics.unspill_read_ns != 0)
    return static_cast<double>(w.metrics.unspill_bytes) / (static_cast<double>(w.metrics.unspill_read_ns) / 1e9);
  return kDefaultSpeed;
}

double Placement::spill_speed(const SchedWorkerState& w) noexcept {
  // Sync time counts as part of the write: 40 MB with 0.1 s of writing and 0.3 s of syncing gives
  // 100 MB/s.
  const std::uint64_t ns = sat_add(w.metrics.spill_write_ns, w.metrics.spill_fsync_ns);
  if (w.metrics.cumulative_spill_bytes > 9'999'999 && ns != 0)
    return static_cast<double>(w.metrics.cumulative_spill_bytes) / (static_cast<double>(ns) / 1e9);
  return kDefaultSpeed;
}

void Placement::push_spread_sample(std::uint64_t counter, std::vector<const SchedWorkerState*>& out) const {
  const std::size_t n = s_.free_thread_workers().size();
  if (n > 0) {
    // The sample wraps around: with 6 free workers and counter 5 it takes positions 5, 0, 1 and 2.
    // Stopping at n keeps a worker from appearing twice when fewer than four are free.
    const std::size_t i = counter % n;
    for (std::size_t k = 0; k < std::min<std::size_t>(n, 4); ++k) {
      if (const SchedWorkerState* w = s_.worker(s_.free_thread_workers().at((i + k) % n))) out.push_back(w);
    }
    return;
  }
  const std::size_t m = s_.workers().size();
  if (m == 0) return;
  const std::size_t i = counter % m;
  // Every worker is busy; one without threads never gets a slot at all, and
  // one whose threads are all held by cancelled runs that never end may not
  // either: such workers are taken only when the sample has no other.
  const std::size_t before = out.size();
  // The second round runs only if the first added nothing; the size is compared with `before`
  // because `out` may already hold entries.
  for (const bool any_usable : {true, false}) {
    for (std::size_t k = 0; k < std::min<std::size_t>(m, 4); ++k) {
      const SchedWorkerState& w = s_.workers().at((i + k) % m);
      if (any_usable ? w.usable_threads() > 0 : w.nthreads > 0) out.push_back(&w);
    }
    if (out.size() > before) return;
  }
}

namespace {
// Whether every registered holder is over its spill threshold, and the best
// unspill speed among them.
std::pair<bool, double> capped_of(SchedulerStateView s, const TaskState& dep) {
  // An input with no known size or no holder has nothing to read back from disk, so it is not
  // capped.
  if (dep.nbytes < 1 || dep.who_has.empty()) return {false, 0.0};
  bool any_uncapped = false;
  bool any_holder = false;
  double cap = 0.0;
  dep.who_has.any_of([&](const WorkerAddress& h) {
    const SchedWorkerState* w = s.worker(h);
    if (w == nullptr) return false;
    any_holder = true;
    const std::uint64_t limit = w->memory_limit.value_or(0);
    // One holder without a limit, or at or under its threshold, is taken to serve the input from
    // memory. That settles the answer, and returning true ends the walk.
    if (limit == 0 || w->managed_bytes <= fraction_of(s.tuning().spill_fraction, limit)) {
      any_uncapped = true;
      return true;
    }
    cap = std::max(cap, Placement::unspill_speed(*w));
    return false;
  });
  if (any_uncapped || !any_holder) return {false, 0.0};
  // Callers divide by the cap, so an input is reported as capped only with a positive one. Holders
  // at 100 and 150 MB/s give 150.
  return {cap > 0, cap};
}
}  // namespace

void Placement::build_dep_costs(const TaskState& ts, std::vector<DepCost>& out) const {
  build_dep_costs(dep_records(ts), out);
}

void Placement::build_dep_costs(std::span<const TaskState* const> deps, std::vector<DepCost>& out) const {
  out.clear();
  for (std::size_t i = 0; i < deps.size(); ++i) {
    const TaskState* dep = deps[i];
    // A missing record adds no cost to any candidate, so it does not affect the choice.
    if (dep == nullptr) continue;
    DepCost rec;
    // These pointers reach into the dependency's record, so the list must not be used after that
    // record changes.
    rec.key = &dep->key;
    rec.nbytes = dep->nbytes;
    rec.processing_on = dep->processing_on ? &*dep->processing_on : nullptr;
    rec.spread = spread_of(*dep);
    auto [capped, cap] = capped_of(s_, *dep);
    rec.capped = capped;
    rec.cap = cap;
    out.push_back(rec);
  }
}

Placement::AggregateCost Placement::build_aggregate_cost(const TaskState& ts) const {
  AggregateCost agg;
  auto add_local = [&](const WorkerAddress& w, std::int64_t n) {
    auto [it, fresh] = agg.local_nbytes.try_emplace(w, 0);
    // The map's own order is not relied on: this list gives decide_worker its candidates in a
    // repeatable order, which matters when costs tie.
    if (fresh) agg.local_order.push_back(w);
    it->second = sat_add(it->second, n);
  };
  for (const TaskState* link : ts.dependencies) {
    const TaskState* dep = known(link);
    if (dep == nullptr || dep->nbytes < 1) continue;
    const std::int64_t n = dep->nbytes;
    agg.total_nbytes = sat_add(agg.total_nbytes, n);
    dep->who_has.for_each([&](const WorkerAddress& h) { add_local(h, n); });
    // A worker that both holds and computes the input is already counted as a holder; adding it
    // again would take the bytes off its share twice.
    const bool computing_elsewhere = dep->processing_on && !dep->who_has.contains(*dep->processing_on);
    if (computing_elsewhere) add_local(*dep->processing_on, n);
    auto [capped, cap] = capped_of(s_, *dep);
    const double w = static_cast<double>(n) / spread_of(*dep);
    if (!capped) {
      // Plain inputs are summed in bytes, because each candidate divides them by its own network
      // speed. Capped ones are summed in seconds, because their speed is set by the holders: 100
      // MB at a cap of 50 MB/s adds 2 s at spread 1.
      agg.total_plain += w;
      dep->who_has.for_each([&](const WorkerAddress& h) { agg.local_plain[h] += w; });
      if (computing_elsewhere) agg.local_plain[*dep->processing_on] += w;
    } else {
      agg.total_capped += w / cap;
      dep->who_has.for_each([&](const WorkerAddress& h) { agg.local_capped[h] += w / cap; });
    }
  }
  return agg;
}

Placement::Cost Placement::worker_objective(std::size_t ndeps, const SchedWorkerState& w,
                                                      const std::vector<DepCost>& recs, std::int64_t expected_nbytes,
                                                      std::int64_t release_nbytes) const {
  auto& perf = scheduler_perf();
  relaxed_add(perf.cost_evaluations, 1);
  relaxed_add(perf.cost_deps_scanned, ndeps);
  const double bw = network_speed(w);
  std::int64_t transfer_nbytes = 0;
  double transfer_seconds = 0.0;
  bool transfer_pending = false;
  std::uint64_t fetches = 0;
  for (const DepCost& r : recs) {
    if (w.has_what.contains(*r.key)) continue;
    if (r.processing_on && *r.processing_on == w.address) continue;
    // The input is already on its way here: no new bytes are charged, only the wait for the link
    // in objective_tail.
    if (s_.pending_transfers().contains(TransferRef{*r.key, w.address})) {
      transfer_pending = true;
      continue;
    }
    // Counted before the size test, so an input of size 0 still weighs in the tie-break.
    ++fetches;
    if (r.nbytes < 1) continue;
    transfer_nbytes = sat_add(transfer_nbytes, r.nbytes);
    // 400 MB over a 200 MB/s link with spread 8 costs 0.25 s; capped at 100 MB/s it costs 0.5 s.
    // The spread reduces only the time, not the bytes counted towards memory.
    transfer_seconds += static_cast<double>(r.nbytes) / (r.capped ? std::min(bw, r.cap) : bw) / r.spread;
  }
  Cost cost = objective_tail(w, transfer_nbytes, transfer_pending, expected_nbytes, release_nbytes, transfer_seconds);
  cost.fetches = fetches;
  return cost;
}

Placement::Cost Placement::worker_objective_aggregate(const SchedWorkerState& w, const AggregateCost& agg,
                                                                std::int64_t expected_nbytes) const {
  relaxed_add(scheduler_perf().cost_evaluations, 1);
  const double bw = network_speed(w);
  auto get_i = [&](const TextMap<std::int64_t>& m) {
    auto it = m.find(w.address);
    return it == m.end() ? 0 : it->second;
  };
  auto get_f = [&](const TextMap<double>& m) {
    auto it = m.find(w.address);
    return it == m.end() ? 0.0 : it->second;
  };
  // What the worker lacks is the total less its own share: of 400 MB with 100 MB local, 300 MB
  // remain.
  const std::int64_t transfer_nbytes = nonneg(sat_sub(agg.total_nbytes, get_i(agg.local_nbytes)));
  // Sums of doubles taken in different orders may differ slightly, so a worker holding everything
  // could come out just under zero without these floors.
  const double transfer_seconds = std::max(agg.total_plain - get_f(agg.local_plain), 0.0) / bw +
                                  std::max(agg.total_capped - get_f(agg.local_capped), 0.0);
  // Pending transfers are not looked up here, and fetches stays 0 for every candidate, so equal
  // costs are settled by managed bytes.
  return objective_tail(w, transfer_nbytes, false, expected_nbytes, agg.release_nbytes, transfer_seconds);
}

Placement::Cost Placement::objective_tail(const SchedWorkerState& w, std::int64_t transfer_nbytes,
                                                    bool transfer_pending, std::int64_t expected_nbytes,
                                                    std::int64_t release_nbytes, double transfer_seconds) const {
  double spill_seconds = 0.0;
  const std::uint64_t limit = w.memory_limit.value_or(0);
  if (limit > 0) {
    const std::int64_t p = projected_memory(w);
    const std::int64_t t = fraction_of(s_.tuning().spill_fraction, limit);
    const std::int64_t growth = nonneg(sat_sub(sat_add(expected_nbytes, transfer_nbytes), release_nbytes));
    const std::int64_t over_after = nonneg(sat_sub(sat_add(growth, p), t));
    const std::int64_t over_now = nonneg(sat_sub(p, t));
    // Only the spill this task adds is charged, not what the worker already owes. With a threshold
    // of 700 and growth of 100, a worker at 650 is charged for 50 and one at 800 for 100.
    const std::int64_t extra = sat_sub(over_after, over_now);
    if (extra >= 1) {
      // Spilling costs more on a worker already over its threshold: 100 over with a limit of 1000
      // gives a factor of 1.3. The factor stops at 10, reached when the excess is three times the
      // limit.
      const double pressure =
          std::min(1.0 + 3.0 * static_cast<double>(over_now) / static_cast<double>(limit), 10.0);
      spill_seconds = static_cast<double>(extra) / spill_speed(w) * pressure;
    }
  }
  const double bw = network_speed(w);
  const std::int64_t queued = nonneg(sat_add(nonneg(w.incoming_bytes), w.deferred_bytes));
  const double link_seconds = static_cast<double>(queued) / bw;
  double comm_seconds = 0.0;
  // The bytes already queued on the link delay the task only if it has to wait for an input; a
  // worker with everything local pays nothing for them.
  if (transfer_nbytes > 0) {
    comm_seconds = transfer_seconds + link_seconds;
  } else if (transfer_pending) {
    comm_seconds = link_seconds;
  }
  // A worker registered with no threads still gets a finite cost.
  const double busy_seconds = w.occupancy / static_cast<double>(std::max<std::uint64_t>(w.nthreads, 1));
  // Whole microseconds, so near-equal candidates tie and the later tie-breaks apply.
  // worker_objective fills in the fetches afterwards.
  return Cost{f64_to_i64_sat((spill_seconds + comm_seconds + busy_seconds) * 1'000'000.0), 0, w.managed_bytes};
}

}  // namespace zelkor::core::scheduler
