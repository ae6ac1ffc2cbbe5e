/*
 * Builds the list of queued tasks in priority order and writes it as JSON. compute_queued_report
 * gathers pointers to the live entries of all prefix queues, sorts them, and copies only the first
 * `limit` into rows; queued_json then passes those rows to the shared row writer with append_row.
 */
#include "scheduler/observability/queued.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "scheduler/observability/json_text.hpp"

namespace zelkor::scheduler::observability {

namespace {

using core::scheduler::TaskState;

void append_row(std::string& out, const QueuedTaskRow& row) {
  JsonObject o(out);
  o.text("key", row.key).u64("n_dependencies", row.n_dependencies).u64("n_dependents", row.n_dependents);
  // A task without a priority gets no "priority" member at all; otherwise the pair is written as a
  // two-element array.
  if (row.priority) {
    fmt::format_to(std::back_inserter(o.raw("priority")), "[{},{}]", row.priority->first, row.priority->second);
  }
  o.close();
}

}  // namespace

QueuedReport compute_queued_report(core::scheduler::SchedulerStateView state, std::uint64_t limit,
                                   std::uint64_t timestamp_ms) {
  QueuedReport r;
  r.timestamp_ms = timestamp_ms;
  // Taken before the limit applies, so total can exceed returned.
  r.total = state.queued().size();
  // The queued tasks are those their prefix queues still stand for.
  std::vector<const TaskState*> queued;
  queued.reserve(r.total);
  for (const auto& [prefix, queue] : state.prefix_queues()) {
    queue.for_each_live([&](const core::scheduler::PrefixQueue::Entry& e) { queued.push_back(e.task); });
  }
  // Unprioritised tasks first, then by priority; ties keep the walk's order.
  std::stable_sort(queued.begin(), queued.end(), [](const TaskState* a, const TaskState* b) {
    // When just one of the two has a priority, the one without goes first. Past this line both
    // have one or neither does, and two without compare as equal.
    if (a->priority.has_value() != b->priority.has_value()) return !a->priority.has_value();
    return a->priority && *a->priority < *b->priority;
  });
  // The cut comes after the sort, so the limit keeps the front of the whole order, not of the
  // walk.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(queued.size(), limit));
  r.tasks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TaskState& ts = *queued[i];
    r.tasks.push_back(QueuedTaskRow{std::string(ts.key.view()), ts.dependencies.size(), ts.dependents.size(),
                                    ts.priority});
  }
  r.returned = r.tasks.size();
  return r;
}

std::string queued_json(const QueuedReport& r) {
  return counted_rows_json(r.timestamp_ms, r.total, r.returned, r.tasks, append_row);
}

}  // namespace zelkor::scheduler::observability
