/*
 * Answers a log query from the scheduler's own buffer and from the workers. parse_logs_query reads
 * the text query, plan_logs turns it into a local filter and a list of workers to ask, and
 * collect_logs_report runs the local query, gathers the workers' answers and hands the merged
 * entries to select_logs. The plan is shared by these steps, so the limit is the same for the
 * local query, each worker request and the final cut.
 */
#include "scheduler/observability/logs_task.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/observe/log.hpp"
#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/json_text.hpp"
#include "scheduler/observability/query.hpp"
#include "scheduler/observability/worker_round.hpp"

namespace zelkor::scheduler::observability {

namespace {

constexpr std::string_view kTarget = "zelkor_scheduler::observability::logs";

// Shared by concurrent queries, each taking its own id. Relaxed order is enough, since the counter
// has to give distinct numbers and orders no other memory.
std::atomic<std::uint64_t> next_query_id{1};

}  // namespace

core::Result<LogsQuery> parse_logs_query(std::string_view query) {
  // Each step returns its error at once, so a LogsQuery exists only when the field names and both
  // numbers were accepted. The level is still plain text here; plan_logs parses it.
  auto fields = known_fields(query, {"level", "worker", "target", "message_contains", "limit", "since_ns"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto limit = unsigned_field(*fields, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto since = unsigned_field(*fields, "since_ns");
  if (!since) return std::unexpected(std::move(since.error()));
  return LogsQuery{text_field(*fields, "level"), text_field(*fields, "worker"), text_field(*fields, "target"),
                   text_field(*fields, "message_contains"), *limit, *since};
}

void append_json(JsonTag, std::string& out, core::LogLevel level) {
  append_json_string(out, ascii_lower(core::to_text(level)));
}

void append_json(JsonTag, std::string& out, const core::LogSource& source) {
  JsonObject s(out);
  // Any source that does not hold a LogSourceWorker is written as Scheduler, without an address.
  if (auto* w = std::get_if<core::LogSourceWorker>(&source)) {
    s.text("type", "Worker").text("address", w->address.view());
  } else {
    s.text("type", "Scheduler");
  }
  s.close();
}

ZELKOR_JSON_WRITER(LogEntry, ZELKOR_LOG_ENTRY_MEMBERS)

ZELKOR_JSON_WRITER(LogsReport, ZELKOR_LOGS_REPORT_MEMBERS)

std::string logs_json(const LogsReport& r) {
  std::string out;
  append_json(JsonTag{}, out, r);
  return out;
}

LogsPlan plan_logs(const LogsQuery& q, core::scheduler::SchedulerStateView state) {
  LogsPlan plan;
  // A missing limit takes the default and a larger one is capped at kMaxLogsLimit; an explicit 0
  // stays 0, and select_logs then returns no entries.
  plan.limit = q.limit ? std::min(*q.limit, kMaxLogsLimit) : kDefaultLimit;
  plan.message_contains = q.message_contains;
  plan.local.min_level = q.level ? core::parse_log_level(*q.level) : std::nullopt;
  plan.local.since_ns = q.since_ns;
  // An empty text counts as no filter, the same as a missing field.
  if (q.target && !q.target->empty()) plan.local.target_contains = q.target;
  if (q.message_contains && !q.message_contains->empty()) plan.local.message_contains = q.message_contains;
  plan.local.limit = plan.limit;
  // This name stands for the scheduler itself: plan.workers stays empty, so no worker is asked.
  if (q.worker && *q.worker == "scheduler") {
    plan.local.source = core::LogSourceScheduler{};
    return plan;
  }
  if (q.worker) plan.local.source = core::LogSourceWorker{core::WorkerAddress(*q.worker)};
  // Without a worker field each known worker is asked, otherwise just the one whose address
  // matches. An address not in the state leaves the list empty, and the report then rests on the
  // local buffer.
  for (const auto& address : state.workers().keys()) {
    if (!q.worker || address.view() == *q.worker) plan.workers.emplace_back(address);
  }
  return plan;
}

// The message filter is not part of the request, so select_logs has to apply it to the workers'
// entries after the merge.
core::to_worker::QueryLogs worker_query(const LogsPlan& plan, std::uint64_t query_id) {
  core::to_worker::QueryLogs m;
  m.query_id = query_id;
  if (plan.local.min_level) m.min_level = static_cast<std::uint8_t>(*plan.local.min_level);
  m.target_contains = plan.local.target_contains;
  m.since_ns = plan.local.since_ns;
  m.limit = plan.limit;
  return m;
}

std::vector<core::LogEntry> select_logs(std::vector<core::LogEntry> merged, const LogsPlan& plan) {
  if (plan.message_contains && !plan.message_contains->empty()) {
    std::erase_if(merged, [&](const core::LogEntry& e) {
      return e.message.find(*plan.message_contains) == std::string::npos;
    });
  }
  // Sorting newest first lets the cut drop the oldest entries; the reverse then restores reading
  // order. Timestamps 5, 9, 7 with limit 2 become 9, 7, 5, then 9, 7, and finally 7, 9.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const core::LogEntry& a, const core::LogEntry& b) { return a.timestamp_ns > b.timestamp_ns; });
  if (merged.size() > plan.limit) merged.resize(plan.limit);
  std::reverse(merged.begin(), merged.end());
  return merged;
}

// The parameters are taken by value so that the coroutine owns them across its suspension; view
// refers into *state, which the shared pointer keeps alive.
runtime::Async<LogsReport> collect_logs_report(LogsQuery query, std::shared_ptr<core::scheduler::SchedulerState> state,
                                               SendQueryLogs send, std::shared_ptr<LogQueryWaiters> waiters) {
  LogsReport report;
  report.timestamp_ms = timestamp_ms_now();
  const core::scheduler::SchedulerStateView view(*state);
  const LogsPlan plan = plan_logs(query, view);
  std::vector<core::LogEntry> merged = view.logs().query(plan.local);
  report.total_in_buffer = view.logs().total_added();
  report.workers_queried = plan.workers.size();

  // With no workers to ask, no id is used up, nothing is awaited and workers_responded stays 0.
  if (!plan.workers.empty()) {
    const std::uint64_t id = next_query_id.fetch_add(1, std::memory_order_relaxed);
    // The callbacks capture plan, id, merged and report by reference, so the round has to be
    // awaited within this block, while id still exists.
    auto asking = ask_workers<core::to_scheduler::LogsResponse>(
        plan.workers, id, std::move(waiters),
        [&](const core::WorkerAddress& address) { return send(address, worker_query(plan, id)); },
        [&](core::to_scheduler::LogsResponse& answer) {
          for (auto& e : answer.logs) merged.push_back(std::move(e));
          // Starts from the scheduler's own count, so the total covers the local buffer plus the
          // workers that answered.
          report.total_in_buffer += answer.total_in_buffer;
        },
        WorkerRoundText{kTarget, "QueryLogs", "Log query timed out, returning partial results"});
    report.workers_responded = co_await std::move(asking);
  }
  report.logs = select_logs(std::move(merged), plan);
  co_return report;
}

runtime::Async<void> compute_logs_report_with_workers(LogsQuery query, runtime::OneshotSender<LogsReport> reply,
                                                      std::shared_ptr<core::scheduler::SchedulerState> state,
                                                      std::shared_ptr<comm::server::ConnectionManager> connections,
                                                      std::shared_ptr<LogQueryWaiters> waiters) {
  SendQueryLogs send = send_through<core::to_worker::QueryLogs>(std::move(connections));
  auto collect = collect_logs_report(std::move(query), std::move(state), std::move(send), std::move(waiters));
  // The reply is sent once, after the whole collection has finished.
  reply.send(co_await std::move(collect));
}

}  // namespace zelkor::scheduler::observability
