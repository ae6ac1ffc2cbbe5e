#pragma once
// /api/logs: the scheduler's own captured records and those the workers
// return for one query, filtered, the newest kept up to a limit and listed
// oldest first. Workers that do not answer within 2 seconds leave the
// answer partial, never failed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/observe/log_buffer.hpp"
#include "core/scheduler/state_view.hpp"
#include "core/wire/messages/worker_message.hpp"
#include "scheduler/observability/json_members.hpp"

namespace zelkor::scheduler::observability {

struct LogsQuery {
  std::optional<std::string> level{};
  std::optional<std::string> worker{};
  std::optional<std::string> target{};
  std::optional<std::string> message_contains{};
  std::optional<std::uint64_t> limit{};
  std::optional<std::uint64_t> since_ns{};
};

core::Result<LogsQuery> parse_logs_query(std::string_view query);

inline constexpr std::uint64_t kMaxLogsLimit = 5'000'000;

// One record as the report shows it (a core record, so written by this
// namespace's append_json): its level by the lower-case name ("info"), its
// source as {"type": "Scheduler"} or {"type": "Worker", "address": ...}.
using LogEntry = core::LogEntry;
void append_json(JsonTag, std::string& out, core::LogLevel level);
void append_json(JsonTag, std::string& out, const core::LogSource& source);
#define ZELKOR_LOG_ENTRY_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ns)       \
  F(core::LogLevel, level)             \
  F(std::string, target)               \
  F(std::string, message)              \
  F(core::LogSource, source)
ZELKOR_JSON_WRITER_DECL(LogEntry);

#define ZELKOR_LOGS_REPORT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ms)         \
  F(std::vector<LogEntry>, logs)         \
  F(std::uint64_t, total_in_buffer)      \
  F(std::uint64_t, workers_queried)      \
  F(std::uint64_t, workers_responded)

struct LogsReport {
  ZELKOR_JSON_FIELDS(ZELKOR_LOGS_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(LogsReport);

std::string logs_json(const LogsReport& report);

// What one request asks: the filter of the local buffer, the workers to ask
// (in worker-table order) and what to ask them.
struct LogsPlan {
  core::LogFilter local;
  std::vector<core::WorkerAddress> workers;
  std::optional<std::string> message_contains;
  std::uint64_t limit = 0;
};
LogsPlan plan_logs(const LogsQuery& query, core::scheduler::SchedulerStateView state);

core::to_worker::QueryLogs worker_query(const LogsPlan& plan, std::uint64_t query_id);

// The merged records (local first, then the workers' in arrival order)
// filtered by message, the newest `limit` kept, oldest first.
std::vector<core::LogEntry> select_logs(std::vector<core::LogEntry> merged, const LogsPlan& plan);

}  // namespace zelkor::scheduler::observability
