// When to move values to disk and back.
//
// Spill while managed memory is above the trigger, choosing values no running,
// upcoming, sending, releasing or disk-waiting task involves; unspill the
// on-disk inputs of waiting tasks while executor slots would otherwise idle.

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/observe/log.hpp"
#include "core/worker/detail.hpp"
#include "core/worker/state.hpp"

namespace zelkor::core::worker {

namespace {

// Longest part of a key kept in a spill file name, in bytes; leaves room for
// the counter and suffix within any file system's name limit.
constexpr std::size_t kMaxKeyBytesInName = 200;

}  // namespace

std::string spill_file_name(std::string_view key, std::uint64_t counter) {
  // Keys are arbitrary text: keep the name inside the spill directory (no
  // separators, no NUL) and within a name's length limit. The counter alone
  // keeps names unique.
  std::size_t keep = key.size();
  if (keep > kMaxKeyBytesInName) {
    keep = kMaxKeyBytesInName;
    while (keep > 0 && (static_cast<unsigned char>(key[keep]) & 0xC0) == 0x80) --keep;  // whole characters only
  }
  std::string name;
  name.reserve(keep + 28);
  for (char c : key.substr(0, keep)) {
    const auto u = static_cast<unsigned char>(c);
    name += (c == '/' || u < 0x20 || u == 0x7F) ? '_' : c;
  }
  fmt::format_to(std::back_inserter(name), "_{}.spill", counter);
  return name;
}

bool WorkerStateData::spill_condition() const {
  if (!memory_limit || *memory_limit == 0) return false;
  const double limit = static_cast<double>(*memory_limit);
  const double m = static_cast<double>(managed_bytes) / limit;
  const double p = static_cast<double>(process_memory_bytes) / limit;
  return m > spill_fraction || (p > kProcessPressureFraction && m > spill_target_fraction);
}

Instructions WorkerStateData::maybe_do_io(std::uint64_t now) {
  if (!spill_dir) {
    ZLOG_DEBUG("spill", "No spill directory configured");
    return {};
  }
  Instructions out;
  std::size_t spill_slots = sub_floor0(kMaxSpillsInFlight, spilling.size());
  // While spills fail, one spill at a time tries the disk again, once the
  // back-off has passed.
  if (spill_failing()) spill_slots = spilling.empty() && spill_backoff_over(now) ? 1 : 0;
  if (spill_condition() && spill_slots > 0 && issue_spills(spill_slots, out)) return out;
  issue_unspills(out);
  if (out.empty() && ready.size() == 0 && executing.empty() && !waiting.empty() && spilling.empty() &&
      unspilling.empty()) {
    ZLOG_DEBUG("spill", "No runnable work: ready=0, exec=0, waiting={}, waiting_on_disk={}, spilled={}",
               waiting.size(), waiting_on_disk.size(), spilled.size());
  }
  return out;
}

// What running and disk-waiting tasks need, which no spill may take.
struct WorkerStateData::SpillGuards {
  std::uint64_t free_slots = 0;
  TextSet exec_deps;
  TextSet release;
  // Inputs already in memory of tasks waiting for others to come back.
  TextSet waiting_unspill;
};

bool WorkerStateData::issue_spills(std::size_t slots, Instructions& out) {
  // Issuing a spill changes only the spilling set: the guards are gathered
  // once for every pick.
  SpillGuards guards;
  guards.free_slots = sub_floor0(nthreads, executing.size());
  for (const TaskKey& t : executing) {
    auto it = tasks.find(t);
    if (it == tasks.end()) continue;
    guards.exec_deps.insert(it->second.dependencies.begin(), it->second.dependencies.end());
    guards.release.insert(it->second.release_on_complete.begin(), it->second.release_on_complete.end());
  }
  for (const ReadyTask& t : waiting_on_disk) {
    auto it = tasks.find(t.key);
    if (it == tasks.end()) continue;
    for (const TaskKey& dep : it->second.dependencies)
      if (data.contains(dep)) guards.waiting_unspill.insert(dep);
  }
  for (std::size_t issued = 0; issued < slots; ++issued) {
    std::optional<TaskKey> key = spill_candidate(guards);
    if (!key) return false;
    ++spill_file_counter;
    std::string path = (std::filesystem::path(*spill_dir) / spill_file_name(key->view(), spill_file_counter)).string();
    spilling.insert(*key);
    ZLOG_TRACE("spill", "Spilling {} (data={}, ready={}, waiting={}, exec={}, concurrent={})", key->view(),
               data.size(), ready.size(), waiting.size(), executing.size(), spilling.size());
    out.emplace_back(SpillToDisk{.key = std::move(*key), .path = std::move(path)});
  }
  return true;
}

std::optional<TaskKey> WorkerStateData::spill_candidate(const SpillGuards& guards) {
  const std::vector<ReadyTask> upcoming = ready.peek_n(guards.free_slots);
  TextSet ready_deps;
  for (const ReadyTask& t : upcoming) {
    auto it = tasks.find(t.key);
    if (it != tasks.end()) ready_deps.insert(it->second.dependencies.begin(), it->second.dependencies.end());
  }

  std::uint64_t small = 0, active = 0, exec = 0, ready_n = 0, pending = 0, released = 0, waiting_n = 0;
  struct Candidate {
    TaskKey key;
    std::int64_t size;
    std::optional<TaskPriority> dependent_priority;
  };
  std::optional<Candidate> best;
  // Ranks before `b`: no dependent priority first, then the most urgent
  // dependent, then the larger value; ties keep the first visited.
  auto better = [](const Candidate& a, const Candidate& b) {
    if (a.dependent_priority.has_value() != b.dependent_priority.has_value()) return !a.dependent_priority;
    if (a.dependent_priority && *a.dependent_priority != *b.dependent_priority)
      return *a.dependent_priority < *b.dependent_priority;
    return a.size > b.size;
  };

  for (const auto& [key, value] : data) {
    auto size = data_sizes.find(key);
    if (size == data_sizes.end() || size->second < kSmallestSpillable) {
      ++small;
    } else if (spilling.contains(key) || unspilling.contains(key) || released_in_flight(key)) {
      ++active;
    } else if (guards.exec_deps.contains(key)) {
      ++exec;
    } else if (ready_deps.contains(key)) {
      ++ready_n;
    } else if (pending_sends.contains(key)) {
      ++pending;
    } else if (guards.release.contains(key)) {
      ++released;
    } else if (guards.waiting_unspill.contains(key)) {
      ++waiting_n;
    } else {
      Candidate c{key, size->second, std::nullopt};
      if (auto deps = dependents.find(key); deps != dependents.end()) {
        for (const TaskKey& t : deps->second) {
          auto it = tasks.find(t);
          if (it == tasks.end() || !it->second.priority) continue;
          if (!c.dependent_priority || *it->second.priority < *c.dependent_priority)
            c.dependent_priority = it->second.priority;
        }
      }
      if (!best || better(c, *best)) best = std::move(c);
    }
  }
  if (best) return std::move(best->key);
  ZLOG_INFO("spill",
            "spill_candidate rejections: small={}, exec={}, ready={}, pending={}, release={}, active={}, "
            "waiting_unspill={}",
            small, exec, ready_n, pending, released, active, waiting_n);
  ZLOG_INFO("spill",
            "should_spill=true but no spill candidate found (data={}, ready={}, waiting={}, exec={}, "
            "pending_sends={})",
            data.size(), ready.size(), waiting.size(), executing.size(), pending_sends.size());
  return std::nullopt;
}

void WorkerStateData::issue_unspills(Instructions& out) {
  const std::uint64_t free_slots = sub_floor0(nthreads, executing.size());
  const std::uint64_t ready_count = ready.size();
  const std::uint64_t deficit = sub_floor0(free_slots, ready_count);
  const bool has_work = ready_count != 0 || !executing.empty();
  const bool idle_now = !has_work;
  // Required while idle, optional while other work can run.
  const bool want_unspill = idle_now || ready_count < free_slots;

  if (want_unspill && !spilling.empty()) {
    ZLOG_DEBUG("spill", "Skipping unspill while spills are in flight: spilling={} waiting_on_disk={}",
               spilling.size(), waiting_on_disk.size());
    return;
  }
  if (want_unspill && has_work && spill_condition()) {
    ZLOG_DEBUG("spill", "Skipping optional unspill while managed memory is above spill threshold");
    return;
  }
  if (want_unspill && has_work && paused) {
    ZLOG_DEBUG("spill", "Skipping optional unspill while worker is paused: waiting_on_disk={}",
               waiting_on_disk.size());
    return;
  }
  const std::size_t unspill_slots = sub_floor0(kMaxUnspillsInFlight, unspilling.size());
  if (want_unspill && idle_now && unspilling.size() >= kMaxUnspillsInFlight)
    ZLOG_DEBUG("spill", "Idle but unspill slots full: unspilling={}", key_set_text(unspilling));
  if (!want_unspill || unspill_slots == 0) {
    if (idle_now && !waiting_on_disk.empty()) {
      ZLOG_DEBUG("spill", "Idle with waiting_on_disk={} but want_unspill={} unspill_slots={}",
                 waiting_on_disk.size(), want_unspill, unspill_slots);
    }
    return;
  }

  for (std::size_t issued = 0; issued < unspill_slots; ++issued) {
    waiting_on_disk.discard_stale_head();
    if (waiting_on_disk.empty()) return;
    std::optional<std::pair<TaskKey, SpilledEntry>> candidate = unspill_candidate();
    if (!candidate) {
      if (idle_now) {
        ZLOG_DEBUG("spill", "Idle with waiting_on_disk={} but no unspill candidate (already unspilling={})",
                   waiting_on_disk.size(), key_set_text(unspilling));
      }
      return;
    }

    auto& [key, entry] = *candidate;
    std::uint64_t extra = 0;
    for (const TaskKey& k : unspilling)
      if (auto sp = spilled.find(k); sp != spilled.end()) add_size(extra, sp->second.nbytes);
    add_size(extra, entry.nbytes);

    const std::optional<double> projected = memory_fraction(extra);
    // An idle worker with nothing in flight loads its first input regardless.
    if (projected && *projected > pause_fraction && (has_work || !unspilling.empty())) {
      ZLOG_DEBUG("spill", "Skipping unspill of {} - would exceed pause threshold", key.view());
      return;
    }

    unspilling.insert(key);
    const bool has_limit = memory_limit && *memory_limit != 0;
    const double memory_pct =
        has_limit ? static_cast<double>(std::max(managed_bytes, process_memory_bytes)) /
                        static_cast<double>(*memory_limit) * 100.0
                  : 0.0;
    ZLOG_DEBUG("spill", "Unspilling {} (memory={:.0f}%, ready={}/{}, deficit={}, concurrent={})", key.view(),
               memory_pct, ready_count, nthreads, deficit, unspilling.size());
    out.emplace_back(Unspill{.key = key, .path = entry.path});
  }
}

std::optional<std::pair<TaskKey, SpilledEntry>> WorkerStateData::unspill_candidate() const {
  // The first spilled input, not yet on its way back, of the first task
  // waiting on disk that has one.
  for (const ReadyTask& t : waiting_on_disk) {
    auto it = tasks.find(t.key);
    if (it == tasks.end()) continue;
    for (const TaskKey& k : it->second.waiting_for_disk) {
      if (unspilling.contains(k) || released_in_flight(k)) continue;
      if (auto sp = spilled.find(k); sp != spilled.end()) return std::make_pair(k, sp->second);
    }
  }
  return std::nullopt;
}

}  // namespace zelkor::core::worker
