// The transition engine: recommendations applied in priority order, one
// state change at a time, dispatched to the handler of each supported pair.

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "core/observe/log.hpp"
#include "core/base/arith.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/perf.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/validator.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;

// Times a handler into a detailed counter when detailed metrics are on; the
// counters are looked up only then.
template <class F>
void timed(bool on, TimedCounter SchedulerPerf::*counter, F&& f) {
  if (!on) {
    f();
    return;
  }
  const std::uint64_t t0 = steady_ns();
  f();
  (scheduler_perf().*counter).add(steady_ns() - t0);
}

}  // namespace

void SchedulerState::validate_if_enabled() const {
  if (!validation_enabled()) return;
  if (auto err = try_validate_state(*this)) throw StateValidationFailed("Scheduler state validation failed: " + err->to_text());
}

void SchedulerState::keep_recommendation_storage(Recommendations& recs) {
  recs.keep_storage(recs_storage_, kKeptScratch);
}

void SchedulerState::end_changes() {
  if (progress_pending) {
    progress_pending = false;
    LAST_PROGRESS_NS.store(now_.now_ns, std::memory_order_relaxed);
    std::uint64_t expected = 0;
    FIRST_PROGRESS_NS.compare_exchange_strong(expected, now_.now_ns, std::memory_order_relaxed);
  }
  if (validate_in_transitions_) validate_if_enabled();
}

void SchedulerState::transitions_into(Recommendations&& recs, MessageMaps& maps) {
  // Nothing recommended (a completion whose value is wanted, most often):
  // no pass to run, only what every call ends with.
  if (recs.empty()) {
    keep_recommendation_storage(recs);
    end_changes();
    return;
  }
  {
    std::lock_guard lock(shared->last_activity_mutex);
    shared->last_activity_ns = now_.mono_ns;
  }
  const std::uint64_t t0 = steady_ns();
  const std::uint64_t send_orders_before = book_.send_orders();
  // Lists handed in may hold messages already; transfer orders are merged
  // only among the messages this call adds.
  ListStarts starts;
  for (const auto& [peer, list] : maps.worker_messages)
    if (!list.empty()) starts.emplace_back(peer, list.size());
  std::uint64_t applied = 0;
  std::vector<PassEntry> pass = std::move(pass_storage_);
  std::vector<PassOrder> order = std::move(pass_order_);
  while (!recs.empty()) {
    const std::uint64_t pass_id = ++pass_count_;
    applied += gather_pass(recs, pass_id, pass);
    order_pass(pass, order);
    applied += apply_pass(pass, order, pass_id, recs, maps);
  }
  // Kept for the next call unless a large graph grew it: a scheduler that
  // ran one holds no pass-sized memory afterwards.
  pass.clear();
  if (pass.capacity() <= kKeptScratch) pass_storage_ = std::move(pass);
  order.clear();
  if (order.capacity() <= kKeptScratch) pass_order_ = std::move(order);
  keep_recommendation_storage(recs);
  if (applied > 0) scheduler_perf().transition_total.add(steady_ns() - t0, applied);
  end_changes();
  // Merging scans every message made; most calls order no transfer.
  if (book_.send_orders() != send_orders_before) batch_send_data(maps.worker_messages, starts);
}

std::uint64_t SchedulerState::gather_pass(Recommendations& recs, std::uint64_t pass_id, std::vector<PassEntry>& pass) {
  std::vector<Recommendations::Entry> batch = recs.take();
  pass.clear();
  pass.reserve(batch.size());
  std::uint64_t without_record = 0;
  // The key texts are scattered in memory: fetch a few entries ahead. A
  // record's priority is read a few entries after its lookup, once the
  // fetch started at the lookup has had time to land.
  constexpr std::size_t kAhead = 24;
  auto fill_priority = [](PassEntry& e) {
    if (e.ts.record->priority) {
      e.first = e.ts.record->priority->first;
      e.second = e.ts.record->priority->second;
    }
  };
  std::size_t filled = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i + kAhead < batch.size()) {
      if (batch[i + kAhead].task.record != nullptr) {
        __builtin_prefetch(batch[i + kAhead].task.record);
      } else {
        batch[i + kAhead].key.prefetch();
      }
    }
    Recommendations::Entry& rec = batch[i];
    TaskState* ts = task(rec.key, rec.task);
    // A recommendation for a key without a record changes nothing; it
    // still counts as applied.
    if (ts == nullptr) {
      ++without_record;
      continue;
    }
    if (ts->rec_pass == pass_id) {
      // Repeated: the latest recommendation wins, at the first one's place.
      if (!rec.only_if_absent) pass[ts->rec_slot].to = rec.to;
      continue;
    }
    ts->rec_pass = pass_id;
    ts->rec_slot = static_cast<std::uint32_t>(pass.size());
    __builtin_prefetch(&ts->priority);
    pass.push_back(PassEntry{kNoPriority.first, kNoPriority.second, rec.to, std::move(rec.key), RecordRef(ts)});
    if (pass.size() > kAhead) fill_priority(pass[filled++]);
  }
  for (; filled < pass.size(); ++filled) fill_priority(pass[filled]);
  recs.give_back(std::move(batch));
  return without_record;
}

void SchedulerState::order_pass(const std::vector<PassEntry>& pass, std::vector<PassOrder>& order) {
  // Equal priorities keep the order they were recommended in; a batch
  // that arrives in priority order (a graph just submitted) is not sorted.
  auto by_priority = [](const PassEntry& a, const PassEntry& b) {
    return TaskPriority{a.first, a.second} < TaskPriority{b.first, b.second};
  };
  // Otherwise the entries are taken in the order of (priority, position):
  // what a stable sort gives, without moving the entries or allocating
  // the sort's scratch on every call.
  order.clear();
  if (std::is_sorted(pass.begin(), pass.end(), by_priority)) return;
  order.reserve(pass.size());
  for (std::size_t i = 0; i < pass.size(); ++i)
    order.push_back(PassOrder{pass[i].first, pass[i].second, static_cast<std::uint32_t>(i)});
  std::sort(order.begin(), order.end());
}

std::uint64_t SchedulerState::apply_pass(std::vector<PassEntry>& pass, const std::vector<PassOrder>& order,
                                         std::uint64_t pass_id, Recommendations& recs, MessageMaps& maps) {
  // Nothing a change does touches the pass: its entries and order are
  // read through plain pointers, which the loop need not load again after
  // every change.
  const std::size_t count = pass.size();
  PassEntry* const entries = pass.data();
  const PassOrder* const ranks = order.empty() ? nullptr : order.data();
  auto entry = [entries, ranks](std::size_t i) -> PassEntry& {
    return ranks == nullptr ? entries[i] : entries[ranks[i].slot];
  };
  // Records are scattered: the change a few entries on starts fetching
  // the whole record. Placing a task reads its last lines (what to run,
  // its trace context); forgetting one rewrites them all.
  constexpr std::size_t kApplyAhead = 4;
  // Marks the changes below as this pass's; the mark is gone once the
  // loop is left, however it is left.
  struct ApplyingPass {
    std::uint64_t& mark;
    ApplyingPass(std::uint64_t& m, std::uint64_t id) : mark(m) { mark = id; }
    ~ApplyingPass() { mark = 0; }
  } applying(applying_pass_, pass_id);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kApplyAhead < count) {
      const PassEntry& next = entry(i + kApplyAhead);
      prefetch_record(next.ts.record);
      // Events and messages copy the key: its count is written.
      next.key.prefetch();
    }
    if (i + 2 < count) {
      const PassEntry& soon = entry(i + 2);
      // A released task is often forgotten: its index slot is needed too.
      // The slot is found from the key's hash, fetched two changes ago.
      if (soon.to == S::Released) tasks.prefetch(soon.key);
      // A value released from memory leaves its holders' sets; by now the
      // record's holders have arrived.
      const TaskState* released = soon.to == S::Released ? soon.ts.current() : nullptr;
      if (released != nullptr && released->state == S::Memory) {
        released->who_has.any_of([&](const WorkerAddress& h) {
          if (const SchedWorkerState* ws = worker(h)) ws->has_what.prefetch(soon.key);
          return false;
        });
      }
    }
    PassEntry& e = entry(i);
    // The entry's copy of the key is the one the change works with. A
    // record released earlier in the pass is looked up again by key.
    apply_transition(std::move(e.key), e.ts.current(), e.to, recs, maps.client_messages, maps.worker_messages);
  }
  return count;
}

void SchedulerState::batch_send_data(WorkerMessages& wmsgs, const ListStarts& starts) const {
  const std::uint64_t max_keys = tuning.senddata_max_keys;
  const std::int64_t max_bytes = tuning.senddata_max_bytes;
  for (auto& [holder, list] : wmsgs) {
    std::size_t start = 0;
    for (const auto& [peer, size] : starts)
      if (peer == holder) start = size;
    // Only a run of two or more orders, or an order not of exactly one key,
    // can change: a lone one-key order stays as it is.
    bool mergeable = false;
    bool after_order = false;
    for (std::size_t i = start; i < list.size() && !mergeable; ++i) {
      const auto* sd = std::get_if<core::to_worker::SendData>(&list[i]);
      mergeable = sd != nullptr && (after_order || sd->keys.size() != 1);
      after_order = sd != nullptr;
    }
    if (!mergeable) continue;
    std::vector<WorkerMessage> rebuilt;
    rebuilt.reserve(list.size());
    std::move(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(start), std::back_inserter(rebuilt));
    std::optional<WorkerAddress> dest;
    std::vector<TaskKey> keys;
    std::int64_t bytes = 0;
    auto close = [&] {
      if (!keys.empty() && dest) rebuilt.emplace_back(core::to_worker::SendData{std::move(keys), *dest});
      keys.clear();
      bytes = 0;
    };
    for (auto it = list.begin() + static_cast<std::ptrdiff_t>(start); it != list.end(); ++it) {
      WorkerMessage& m = *it;
      auto* sd = std::get_if<core::to_worker::SendData>(&m);
      if (sd == nullptr) {
        close();
        dest.reset();
        rebuilt.push_back(std::move(m));
        continue;
      }
      if (dest && !(*dest == sd->to_worker)) close();
      dest = sd->to_worker;
      for (TaskKey& k : sd->keys) {
        std::int64_t size = 0;
        if (const PendingTransfer* order = transfers.order(TransferRef{k, sd->to_worker})) {
          size = order->nbytes;
        } else if (const TaskState* ts = task(k)) {
          size = ts->nbytes;
        }
        size = nonneg(size);
        if (!keys.empty() && (keys.size() >= max_keys || sat_add(bytes, size) > max_bytes)) close();
        keys.push_back(std::move(k));
        bytes = sat_add(bytes, size);
      }
    }
    close();
    list = std::move(rebuilt);
  }
}

void SchedulerState::transition_into(const TaskKey& key, SchedulerTaskState to, Recommendations& recs,
                                     ClientMessages& cmsgs, WorkerMessages& wmsgs) {
  if (const TaskState* ts = task(key); ts == nullptr || ts->state == to) return;
  // The caller's key may live in a record the change frees.
  apply_transition(TaskKey(key), nullptr, to, recs, cmsgs, wmsgs);
}

void SchedulerState::apply_transition(TaskKey key, TaskState* known, SchedulerTaskState to, Recommendations& recs,
                                      ClientMessages& cmsgs, WorkerMessages& wmsgs) {
  ++changes_started_;
  TaskState* ts = known != nullptr ? known : task(key);
  if (ts == nullptr || ts->state == to) return;
  // Tells after the change whether the record was forgotten meanwhile,
  // without a lookup by key (no change makes a record).
  const RecordRef<TaskState> record(ts);
  const S from = ts->state;
  ZLOG_DEBUG("scheduling", "{}: {} → {}", key.view(), to_text(from), to_text(to));
  const bool detailed = tuning.detailed_metrics;
  bool to_released = false;
  bool via_released = false;

  switch (from) {
    case S::Released:
      if (to == S::Waiting) {
        timed(detailed, &SchedulerPerf::transition_released_waiting, [&] { released_to_waiting(*ts, key, recs); });
      } else if (to == S::Processing) {
        released_to_waiting(*ts, key, recs);
      } else if (to == S::Erred) {
        released_to_erred(key, recs, cmsgs);
      } else {
        ZLOG_ERROR("zelkor_core::scheduler::transitions", "no transition path Released → {} for {}", to_text(to),
                   key.view());
      }
      break;
    case S::Waiting:
      switch (to) {
        case S::Released:
          detach_from_dependencies(key, recs);
          set_task_state(key, S::Released);
          to_released = true;
          break;
        case S::Processing:
          timed(detailed, &SchedulerPerf::transition_waiting_processing, [&] { waiting_to_processing(*ts, wmsgs); });
          progress_pending = true;
          break;
        case S::Memory: waiting_to_memory(*ts, key, recs, cmsgs, wmsgs); break;
        case S::Erred: waiting_to_erred(key, recs, cmsgs); break;
        default: via_released = true;
      }
      break;
    case S::Queued:
      switch (to) {
        case S::Released:
          queued_to_released(key, recs);
          to_released = true;
          break;
        case S::Processing:
          discard_queued(*ts);
          waiting_to_processing(*ts, wmsgs);
          progress_pending = true;
          break;
        case S::Erred: queued_to_erred(key, recs, cmsgs); break;
        default: via_released = true;
      }
      break;
    case S::NoWorker:
    case S::Forgotten:
      if (to == S::Released) {
        set_task_state(key, S::Released);
        to_released = true;
      } else {
        via_released = true;
      }
      break;
    case S::Processing:
      switch (to) {
        case S::Released:
          processing_to_released(key, recs, wmsgs);
          to_released = true;
          break;
        case S::Memory:
          timed(detailed, &SchedulerPerf::transition_processing_memory,
                [&] { processing_to_memory(*ts, key, recs, cmsgs, wmsgs); });
          progress_pending = true;
          break;
        case S::Erred: processing_to_erred(key, recs, cmsgs, wmsgs); break;
        default: via_released = true;
      }
      break;
    case S::Memory:
      switch (to) {
        case S::Released:
          memory_to_released(*ts, key, recs, wmsgs);
          to_released = true;
          break;
        case S::Erred: memory_to_erred(key, recs, cmsgs, wmsgs); break;
        default: via_released = true;
      }
      break;
    case S::Erred:
      if (to == S::Released) {
        erred_to_released(key, recs, wmsgs);
        to_released = true;
      } else {
        via_released = true;
      }
      break;
  }

  // Stray copies are rare: most changes need not look.
  if (!stray_copies.empty()) free_stray_copies_of_released(key, wmsgs);
  if (via_released) {
    transition_into(key, S::Released, recs, cmsgs, wmsgs);
    transition_into(key, to, recs, cmsgs, wmsgs);
    return;
  }
  if (to_released) {
    TaskState* t = record.current();
    if (t != nullptr && t->state == S::Released && t->who_wants.empty() && t->desires_result.empty() &&
        t->waiters.empty() && t->dependents.empty())
      forget_task(*t, recs, wmsgs);
  }
}

}  // namespace zelkor::core::scheduler
