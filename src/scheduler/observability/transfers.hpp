#pragma once
// The transfer reports: /api/transfers (the worker-to-worker transfers
// ordered and not yet seen complete, one row per key and source) and
// /api/transfers/prefixes (the workers' cumulative transfer figures per key
// prefix).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/state_view.hpp"
#include "core/wire/messages/worker_metrics.hpp"

namespace zelkor::scheduler::observability {

struct TransferInfo {
  std::string data_key;
  std::optional<std::string> from_worker;
  std::vector<std::string> to_workers;  // ascending bytewise
  std::string for_task;
  std::int64_t nbytes = 0;
  std::int64_t total_bytes = 0;  // nbytes times the requests, saturating
  std::optional<std::uint64_t> oldest_age_ms;
};

struct TransfersReport {
  std::uint64_t timestamp_ms = 0;
  std::uint64_t total = 0;  // pending records, one per key and destination
  std::uint64_t returned = 0;
  std::int64_t total_bytes = 0;  // over every row, before the limit
  std::vector<TransferInfo> transfers;
};

// `now_us` is the present on the event log's clock (microseconds since the
// state was created).
TransfersReport compute_transfers_report(core::scheduler::SchedulerStateView state, std::uint64_t limit,
                                         std::uint64_t timestamp_ms, std::uint64_t now_us);

std::string transfers_json(const TransfersReport& report);

struct TransferPrefixRow {
  std::string prefix;
  core::TransferPrefixMetrics metrics;
};

struct TransferPrefixesReport {
  std::uint64_t timestamp_ms = 0;
  std::vector<TransferPrefixRow> prefixes;
};

TransferPrefixesReport compute_transfer_prefixes_report(core::scheduler::SchedulerStateView state,
                                                        std::uint64_t timestamp_ms);

std::string transfer_prefixes_json(const TransferPrefixesReport& report);

}  // namespace zelkor::scheduler::observability
