/*
 * Builds the JSON value that describes a worker asked to terminate, either in full from the worker
 * state or in a minimal form from figures copied beforehand. Both forms fill the header, common
 * memory, control-group and send-total members through the same helpers, so a reader finds them
 * under the same names in either. The full form adds sizes, byte sums, key samples and top lists
 * read through the state view. Its three timed scans run in a fixed order on one budget, so time
 * used by an earlier scan is gone for the later ones, and a cut-short scan says so in its own
 * truncated member.
 */
#include "worker/death_dump/dump_contents.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace zelkor::worker::death_dump {

namespace json = boost::json;
using core::worker::WorkerStateView;

namespace {

// The six gauges by name, in their fixed order.
constexpr std::array<std::string_view, 6> kGaugeNames = {
    "transfer_send_serialized_bytes", "transfer_send_compressed_bytes", "spill_serialized_bytes",
    "spill_compressed_bytes",         "unspill_current_compressed_bytes", "unspill_decompressed_bytes",
};

// The number of rows also sizes the counts array in build_locked_dump, where a task's state value
// is the index. The enum values therefore have to lie within 0 to 7, and a state added to the enum
// needs a row here, both for its name in the output and for its slot in that array.
constexpr std::array<std::pair<core::WorkerTaskState, std::string_view>, 8> kTaskStates = {{
    {core::WorkerTaskState::Released, "released"},
    {core::WorkerTaskState::Waiting, "waiting"},
    {core::WorkerTaskState::WaitingOnDisk, "waiting_on_disk"},
    {core::WorkerTaskState::Ready, "ready"},
    {core::WorkerTaskState::Executing, "executing"},
    {core::WorkerTaskState::Memory, "memory"},
    {core::WorkerTaskState::Disk, "disk"},
    {core::WorkerTaskState::Error, "error"},
}};

// The operands are measured separately, so b may be the larger, and plain unsigned subtraction
// would then wrap to a huge number. 8 and 5 give 3; 5 and 8 give 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// An absent figure becomes null, which a reader can tell apart from a measured 0.
json::value optional_u64(const std::optional<std::uint64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

// A fraction only over a present, non-zero divisor.
json::value fraction(std::uint64_t numerator, const std::optional<std::uint64_t>& divisor) {
  // Dividing by zero would give an infinity or NaN, which JSON has no number for, so null stands
  // for "no limit known". 3 over 4 gives 0.75, and the result is not capped at 1.
  if (!divisor || *divisor == 0) return nullptr;
  return static_cast<double>(numerator) / static_cast<double>(*divisor);
}

// Clamps before the cast, because a signed -1 turned into an unsigned value would be 2^64 - 1 and
// swamp the sums it goes into.
std::uint64_t inbound_non_negative(const DumpSnapshot& s) {
  return s.inbound_in_flight_bytes > 0 ? static_cast<std::uint64_t>(s.inbound_in_flight_bytes) : 0;
}

// The memory members both forms share.
void put_common_memory(json::object& m, const DumpSnapshot& s, const DumpCounters& c) {
  m["allocator"] = allocator_json(s);
  m["fresh_rss_bytes"] = s.fresh_rss_bytes;
  m["inbound_in_flight_bytes"] = s.inbound_in_flight_bytes;
  // gauge_sum is used as it was copied, not added up again from the gauges, so whoever fills
  // DumpCounters has to keep the two in agreement.
  m["known_transient_bytes"] = inbound_non_negative(s) + c.gauge_sum;
  // Names and gauges are paired by position alone; reordering one array without the other would
  // put figures under the wrong names.
  for (std::size_t i = 0; i < kGaugeNames.size(); ++i) m[kGaugeNames[i]] = c.gauges[i];
}

// Without a limit, both the limit member and the fraction are null, while the two byte figures are
// still written.
void put_cgroup(json::object& m, const std::optional<std::uint64_t>& max, std::uint64_t current,
                std::uint64_t nonreclaimable) {
  m["cgroup_memory_max_bytes"] = optional_u64(max);
  m["cgroup_current_bytes"] = current;
  m["cgroup_nonreclaimable_bytes"] = nonreclaimable;
  m["cgroup_nonreclaimable_fraction"] = fraction(nonreclaimable, max);
}

// These come from the copied counters and not from the state, which is why the minimal form can
// give them without the lock.
void put_send_totals(json::object& t, const DumpCounters& c) {
  t["counter_bytes_received"] = c.counter_bytes_received;
  t["send_count"] = c.send_count;
  t["send_bytes"] = c.send_bytes;
  t["send_ns"] = c.send_ns;
  t["send_serialize_ns"] = c.send_serialize_ns;
}

// The `acquired` flag tells a reader which form this is: true from build_locked_dump, false from
// build_minimal_dump.
void put_header(json::object& d, const DumpSnapshot& s, std::uint64_t lock_wait_ns, bool acquired) {
  d["kind"] = kDumpKind;
  d["pid"] = s.pid;
  d["signal"] = "SIGTERM";
  d["state_lock_acquired"] = acquired;
  d["state_lock_timeout_ms"] = kStateLockTimeoutMs;
  d["state_lock_wait_ns"] = lock_wait_ns;
  d["timestamp_ns"] = s.timestamp_ns;
}

json::value memory_json(WorkerStateView st, const DumpSnapshot& s, const DumpCounters& c) {
  json::object m;
  put_common_memory(m, s, c);
  const std::uint64_t managed = st.managed_bytes();
  std::optional<std::uint64_t> max = st.cgroup_memory_max();
  std::uint64_t current = st.cgroup_current_bytes();
  std::uint64_t nonreclaimable = st.cgroup_nonreclaimable_bytes();
  // The state's figures are the fallback and a sample in the snapshot overrides them. Its limit
  // does so only when present, so a sample without one keeps the limit the state knows, whereas
  // its two byte figures are taken even when they are 0.
  if (s.cgroup) {
    if (s.cgroup->memory_max) max = s.cgroup->memory_max;
    current = s.cgroup->current_bytes;
    nonreclaimable = s.cgroup->nonreclaimable_bytes;
  }
  put_cgroup(m, max, current, nonreclaimable);
  m["cgroup_nonreclaimable_minus_managed_bytes"] = saturating_sub(nonreclaimable, managed);
  // The largest of the three, so a figure that is missing or behind the others does not lower the
  // result. Managed 600, process 900 and a fresh figure left at its default 0 give 900.
  const std::uint64_t effective = std::max({managed, st.process_memory_bytes(), s.fresh_rss_bytes});
  m["fresh_effective_memory_bytes"] = effective;
  m["limit_bytes"] = optional_u64(st.memory_limit());
  m["managed_bytes"] = managed;
  m["pressure_fraction"] = fraction(effective, st.memory_limit());
  // Each subtraction stops at 0 by itself. With a fresh figure of 1000, managed 700 and transient
  // 400, this is 300 and the transient-adjusted member below is 0.
  const std::uint64_t rss_minus_managed = saturating_sub(s.fresh_rss_bytes, managed);
  m["rss_minus_managed_bytes"] = rss_minus_managed;
  m["rss_minus_managed_minus_transient_bytes"] =
      saturating_sub(rss_minus_managed, inbound_non_negative(s) + c.gauge_sum);
  m["worker_process_rss_bytes"] = st.process_memory_bytes();
  return m;
}

// Gives container sizes and not their contents, so this part stays small however many tasks the
// worker holds.
json::value state_json(WorkerStateView st) {
  json::object o;
  o["data"] = st.data().size();
  o["data_sizes"] = st.data_sizes().size();
  o["dependents"] = st.dependents().size();
  o["executing"] = st.executing().size();
  o["nthreads"] = st.nthreads();
  o["pause_count"] = st.pause_count();
  o["paused"] = st.paused();
  // The time is shown only during a pause, so whatever the state holds at other times cannot be
  // taken for a current one.
  o["paused_since"] = st.paused() ? optional_u64(st.paused_since()) : json::value(nullptr);
  o["pending_sends"] = st.pending_sends().size();
  o["ready"] = st.ready().size();
  o["spilled"] = st.spilled().size();
  o["tasks"] = st.tasks().size();
  o["transfer_startstops"] = st.transfer_startstops().size();
  o["unspill_startstops"] = st.unspill_startstops().size();
  o["waiting"] = st.waiting().size();
  o["waiting_on_disk"] = st.waiting_on_disk().size();
  return o;
}

json::value active_io_json(WorkerStateView st) {
  json::object o;
  o["freed_while_receiving"] = st.freed_while_receiving().size();
  o["freed_while_spilling"] = st.freed_while_spilling().size();
  o["freed_while_unspilling"] = st.freed_while_unspilling().size();
  o["landed_while_freed"] = st.landed_while_freed().size();
  o["receiving_to_disk"] = st.receiving_to_disk().size();
  o["restored_while_spilling"] = st.restored_while_spilling().size();
  o["restored_while_unspilling"] = st.restored_while_unspilling().size();
  o["spilling"] = st.spilling().size();
  std::uint64_t spilling_bytes = 0;
  for (const auto& key : st.spilling()) {
    // A key without a recorded size, or with a size of zero or less, adds nothing to the sum,
    // though it is still counted in the "spilling" member.
    if (auto it = st.data_sizes().find(key); it != st.data_sizes().end() && it->second > 0) {
      spilling_bytes += static_cast<std::uint64_t>(it->second);
    }
  }
  o["spilling_bytes"] = spilling_bytes;
  o["unspilling"] = st.unspilling().size();
  std::uint64_t unspilling_bytes = 0;
  for (const auto& key : st.unspilling()) {
    // The size is taken from the spilled entry here, not from data_sizes as for the spilling keys
    // above.
    if (auto it = st.spilled().find(key); it != st.spilled().end() && it->second.nbytes > 0) {
      unspilling_bytes += static_cast<std::uint64_t>(it->second.nbytes);
    }
  }
  o["unspilling_bytes"] = unspilling_bytes;
  return o;
}

// The 20-ms budget shared by the three potentially large scans.
class ScanBudget {
 public:
  // The deadline is fixed at construction: a clock reading of 1,000,000 ns gives a deadline of
  // 21,000,000 ns. Scans share time only if they share this one object.
  explicit ScanBudget(const MonotonicNs& clock) : clock_(clock), deadline_(clock() + kScanBudgetNs) {}
  bool spent() const { return clock_() >= deadline_; }

 private:
  // Held by reference, so the clock must outlive the budget.
  const MonotonicNs& clock_;
  std::uint64_t deadline_;
};

struct TopItem {
  std::string key;
  std::int64_t nbytes = 0;
};

// Larger first; equal sizes by key in byte order.
bool ranks_before(const TopItem& a, const TopItem& b) {
  // The tie-break by key gives distinct keys one fixed order, so a complete scan yields the same
  // list whatever order the table is walked in.
  if (a.nbytes != b.nbytes) return a.nbytes > b.nbytes;
  return a.key < b.key;
}

// The 20 largest of the candidates offered, with the scan's own count and
// whether the budget stopped it.
class TopScan {
 public:
  explicit TopScan(const ScanBudget& budget) : budget_(budget) {}

  // False once the budget has stopped the scan.
  bool offer(std::string_view key, std::int64_t nbytes) {
    if (truncated_) return false;
    // Reads the clock at entries 0, 64, 128 and so on, to keep its cost small. Because entry 0 is
    // included, a budget already used up by an earlier scan stops this one at once, with nothing
    // scanned and truncated set.
    if (scanned_ % 64 == 0 && budget_.spent()) {
      truncated_ = true;
      return false;
    }
    TopItem item{std::string(key), nbytes};
    // Until 20 items are held, each one is kept. Sorting after every change leaves the
    // lowest-ranked item at the back, and that is the one a later candidate has to beat and
    // replace.
    if (items_.size() < kTopCount) {
      items_.push_back(std::move(item));
      std::sort(items_.begin(), items_.end(), ranks_before);
    } else if (ranks_before(item, items_.back())) {
      items_.back() = std::move(item);
      std::sort(items_.begin(), items_.end(), ranks_before);
    }
    ++scanned_;
    return true;
  }

  // For the name "top_spilled" this writes top_spilled, top_spilled_scanned and
  // top_spilled_truncated. When truncated is true, the list holds the largest of the scanned
  // entries only.
  void put(json::object& d, std::string_view name) const {
    json::array items;
    for (const auto& item : items_) items.push_back(json::object{{"key", item.key}, {"nbytes", item.nbytes}});
    d[name] = std::move(items);
    d[std::string(name) + "_scanned"] = scanned_;
    d[std::string(name) + "_truncated"] = truncated_;
  }

 private:
  const ScanBudget& budget_;
  std::vector<TopItem> items_;
  std::uint64_t scanned_ = 0;
  bool truncated_ = false;
};

struct SpillableEstimate {
  std::uint64_t count = 0, bytes = 0, scanned = 0;
  bool truncated = false;
};

// Works in two passes: first it collects the keys that executing, ready and disk-waiting tasks
// depend on, then it counts the in-memory values outside that set that are large enough and
// neither being spilled nor pending a send.
SpillableEstimate spillable_estimate(WorkerStateView st, const ScanBudget& budget) {
  core::TextSet protected_keys;
  auto protect = [&](const core::TaskKey& key, bool with_release_keys) {
    auto it = st.tasks().find(key);
    if (it == st.tasks().end()) return;
    protected_keys.insert(it->second.dependencies.begin(), it->second.dependencies.end());
    // Executing tasks also protect the keys they list for release on completion; the queued ones
    // protect only their dependencies.
    if (with_release_keys) {
      protected_keys.insert(it->second.release_on_complete.begin(), it->second.release_on_complete.end());
    }
  };
  for (const auto& key : st.executing()) {
    // An incomplete protected set would let needed values count as spillable, so running out of
    // time in this pass returns zeros marked truncated and no partial estimate.
    if (budget.spent()) return {.truncated = true};
    protect(key, true);
  }
  for (const auto& task : st.ready()) {
    if (budget.spent()) return {.truncated = true};
    protect(task.key, false);
  }
  for (const auto& task : st.waiting_on_disk()) {
    if (budget.spent()) return {.truncated = true};
    protect(task.key, false);
  }
  SpillableEstimate out;
  for (const auto& [key, value] : st.data()) {
    // By now the protected set is complete, so stopping early still leaves correct figures for the
    // entries seen, and count and bytes are lower bounds.
    if (out.scanned % 64 == 0 && budget.spent()) {
      out.truncated = true;
      return out;
    }
    // Counted before the tests below, so that skipped entries also move the 64-entry clock check
    // along.
    ++out.scanned;
    auto size = st.data_sizes().find(key);
    // The threshold is inclusive: a value of exactly kSmallestSpillable bytes passes. A value
    // without a recorded size is left out.
    if (size == st.data_sizes().end() || size->second < core::worker::kSmallestSpillable) continue;
    if (st.spilling().contains(key) || st.pending_sends().contains(key) || protected_keys.contains(key)) continue;
    ++out.count;
    out.bytes += static_cast<std::uint64_t>(size->second);
  }
  return out;
}

json::value spill_json(WorkerStateView st, const SpillableEstimate& estimate) {
  json::object o;
  o["data_in_memory_bytes"] = st.managed_bytes();
  o["spillable_estimate_count"] = estimate.count;
  o["spillable_estimate_bytes"] = estimate.bytes;
  o["spillable_estimate_scanned"] = estimate.scanned;
  o["spillable_estimate_truncated"] = estimate.truncated;
  o["current_spilled_bytes"] = st.current_spilled_bytes();
  o["spill_count"] = st.spill_count();
  o["spill_bytes"] = st.spill_bytes();
  o["spill_compressed_bytes"] = st.spill_compressed_bytes();
  o["serialize_ns"] = st.serialize_ns();
  o["compress_ns"] = st.compress_ns();
  o["write_ns"] = st.write_ns();
  o["fsync_ns"] = st.fsync_ns();
  o["unspill_count"] = st.unspill_count();
  o["unspill_bytes"] = st.unspill_bytes();
  o["unspill_compressed_bytes"] = st.unspill_compressed_bytes();
  o["read_ns"] = st.read_ns();
  o["decompress_ns"] = st.decompress_ns();
  o["deserialize_ns"] = st.deserialize_ns();
  return o;
}

// Receive totals are read from the state and send totals from the earlier copy, so the two halves
// can belong to slightly different moments.
json::value transfer_json(WorkerStateView st, const DumpCounters& c) {
  json::object o;
  o["recv_count"] = st.recv_count();
  o["recv_bytes"] = st.recv_bytes();
  o["recv_ns"] = st.recv_ns();
  o["deserialize_ns"] = st.recv_deserialize_ns();
  put_send_totals(o, c);
  return o;
}

json::array sorted_texts(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  json::array out;
  for (auto& t : texts) out.push_back(json::string(t));
  return out;
}

// The first 50 keys of a set in its own order, sorted.
template <class Set, class KeyOf>
json::array set_sample(const Set& set, KeyOf key_of) {
  std::vector<std::string> texts;
  for (const auto& entry : set) {
    // The cut comes before the sort, which ends the walk after 50 entries; the result is therefore
    // not the 50 smallest keys of the set.
    if (texts.size() == kSampleCount) break;
    texts.emplace_back(key_of(entry).view());
  }
  return sorted_texts(std::move(texts));
}

json::value samples_json(WorkerStateView st) {
  // The explicit reference return types keep these accessors from copying a key for each entry.
  auto key = [](const core::TaskKey& k) -> const core::TaskKey& { return k; };
  auto task_key = [](const core::worker::ReadyTask& t) -> const core::TaskKey& { return t.key; };
  json::object o;
  o["executing"] = set_sample(st.executing(), key);
  o["waiting"] = set_sample(st.waiting(), key);
  o["ready"] = set_sample(st.ready(), task_key);
  o["waiting_on_disk"] = set_sample(st.waiting_on_disk(), task_key);
  o["spilling"] = set_sample(st.spilling(), key);
  o["unspilling"] = set_sample(st.unspilling(), key);
  o["receiving_to_disk"] = set_sample(st.receiving_to_disk(), key);
  return o;
}

}  // namespace

json::value allocator_json(const DumpSnapshot& snapshot) {
  // Null, where an object of zeros would read like a measured, empty heap.
  if (!snapshot.allocator) return nullptr;
  const AllocatorSnapshot& a = *snapshot.allocator;
  json::object o;
  o["kind"] = "glibc_mallinfo2_limited";
  o["scope"] = "glibc allocator snapshot; may under-report non-main thread arenas";
  o["arena_bytes"] = a.arena_bytes;
  o["mmap_regions"] = a.mmap_regions;
  o["mmap_bytes"] = a.mmap_bytes;
  o["allocated_bytes"] = a.allocated_bytes;
  o["free_bytes"] = a.free_bytes;
  o["releasable_top_bytes"] = a.releasable_top_bytes;
  return o;
}

// With fewer than 50 matches this walks the whole table, and build_locked_dump calls it once per
// state, outside the scan budget.
json::array sorted_sample(const core::TextMap<core::worker::WorkerTaskData>& tasks, core::WorkerTaskState state) {
  std::vector<std::string> texts;
  for (const auto& [key, task] : tasks) {
    if (texts.size() == kSampleCount) break;
    if (task.state == state) texts.emplace_back(key.view());
  }
  return sorted_texts(std::move(texts));
}

json::value build_locked_dump(WorkerStateView st, const DumpSnapshot& snapshot, const DumpCounters& counters,
                              std::uint64_t lock_wait_ns, const MonotonicNs& clock) {
  // Started before the memory, state and I/O parts, so the time they take also comes out of the 20
  // ms.
  const ScanBudget budget(clock);
  json::object d;
  put_header(d, snapshot, lock_wait_ns, true);
  d["worker"] = st.address().view();
  d["memory"] = memory_json(st, snapshot, counters);
  d["state"] = state_json(st);

  std::array<std::uint64_t, kTaskStates.size()> counts{};
  for (const auto& [key, task] : st.tasks()) ++counts[static_cast<std::size_t>(task.state)];
  json::object state_counts;
  json::object state_samples;
  // Going by the table gives every state a member, with 0 and an empty array when no task is in
  // it.
  for (const auto& [state, name] : kTaskStates) {
    state_counts[name] = counts[static_cast<std::size_t>(state)];
    state_samples[name] = sorted_sample(st.tasks(), state);
  }
  d["task_state_counts"] = std::move(state_counts);
  d["task_state_samples"] = std::move(state_samples);
  d["active_io"] = active_io_json(st);

  TopScan in_memory(budget);
  for (const auto& [key, value] : st.data()) {
    auto size = st.data_sizes().find(key);
    // A value without a recorded size is never offered, so it is missing from
    // top_in_memory_scanned too.
    if (size == st.data_sizes().end()) continue;
    if (!in_memory.offer(key.view(), size->second)) break;
  }
  in_memory.put(d, "top_in_memory");
  TopScan spilled(budget);
  for (const auto& [key, entry] : st.spilled()) {
    if (!spilled.offer(key.view(), entry.nbytes)) break;
  }
  spilled.put(d, "top_spilled");

  d["spill"] = spill_json(st, spillable_estimate(st, budget));
  d["transfer"] = transfer_json(st, counters);
  d["samples"] = samples_json(st);
  return d;
}

json::value build_minimal_dump(std::string_view address, const DumpSnapshot& snapshot, const DumpCounters& counters,
                               std::uint64_t lock_wait_ns) {
  json::object d;
  put_header(d, snapshot, lock_wait_ns, false);
  d["worker"] = address;
  json::object m;
  put_common_memory(m, snapshot, counters);
  // Without the state, only the sample can supply these figures. The else branch still writes all
  // four members, with null for the limit and the fraction and 0 for the bytes.
  if (snapshot.cgroup) {
    put_cgroup(m, snapshot.cgroup->memory_max, snapshot.cgroup->current_bytes, snapshot.cgroup->nonreclaimable_bytes);
  } else {
    put_cgroup(m, std::nullopt, 0, 0);
  }
  d["memory"] = std::move(m);
  json::object t;
  put_send_totals(t, counters);
  d["transfer"] = std::move(t);
  return d;
}

}  // namespace zelkor::worker::death_dump
