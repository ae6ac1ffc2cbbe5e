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
#include "scheduler/observability/json_members.hpp"
#include "scheduler/observability/prefix_metrics_json.hpp"

namespace zelkor::scheduler::observability {

// to_workers: ascending bytewise; total_bytes: nbytes times the requests,
// saturating.
#define ZELKOR_TRANSFER_INFO_MEMBERS(F, S)       \
  F(std::string, data_key)                       \
  S(std::optional<std::string>, from_worker)     \
  F(std::vector<std::string>, to_workers)        \
  F(std::string, for_task)                       \
  F(std::int64_t, nbytes)                        \
  F(std::int64_t, total_bytes)                   \
  S(std::optional<std::uint64_t>, oldest_age_ms)

struct TransferInfo {
  ZELKOR_JSON_FIELDS(ZELKOR_TRANSFER_INFO_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(TransferInfo);

// total: pending records, one per key and destination; total_bytes: over
// every row, before the limit.
#define ZELKOR_TRANSFERS_REPORT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ms)              \
  F(std::uint64_t, total)                     \
  F(std::uint64_t, returned)                  \
  F(std::int64_t, total_bytes)                \
  F(std::vector<TransferInfo>, transfers)

struct TransfersReport {
  ZELKOR_JSON_FIELDS(ZELKOR_TRANSFERS_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(TransfersReport);

// `now_us` is the present on the event log's clock (microseconds since the
// state was created).
TransfersReport compute_transfers_report(core::scheduler::SchedulerStateView state, std::uint64_t limit,
                                         std::uint64_t timestamp_ms, std::uint64_t now_us);

std::string transfers_json(const TransfersReport& report);

// The row's own members; its writer puts the members of its metrics
// (ZELKOR_TRANSFER_PREFIX_METRICS_MEMBERS) beside them.
#define ZELKOR_TRANSFER_PREFIX_ROW_MEMBERS(F, S) F(std::string, prefix)

struct TransferPrefixRow {
  std::string prefix;
  core::TransferPrefixMetrics metrics;
};
ZELKOR_JSON_WRITER_DECL(TransferPrefixRow);

#define ZELKOR_TRANSFER_PREFIXES_REPORT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ms)                      \
  F(std::vector<TransferPrefixRow>, prefixes)

struct TransferPrefixesReport {
  ZELKOR_JSON_FIELDS(ZELKOR_TRANSFER_PREFIXES_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(TransferPrefixesReport);

TransferPrefixesReport compute_transfer_prefixes_report(core::scheduler::SchedulerStateView state,
                                                        std::uint64_t timestamp_ms);

std::string transfer_prefixes_json(const TransferPrefixesReport& report);

}  // namespace zelkor::scheduler::observability
