#pragma once
// /api/compression/prefixes: per key prefix, the workers' cumulative
// transfer ("net") and spill ("disk") figures side by side, raw counters
// with their per-codec buckets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/state_view.hpp"
#include "core/wire/messages/worker_metrics.hpp"

namespace zelkor::scheduler::observability {

struct CompressionPrefixRow {
  std::string prefix;
  std::optional<core::TransferPrefixMetrics> net;  // left out when absent
  std::optional<core::SpillPrefixMetrics> disk;    // left out when absent
};

struct CompressionPrefixesReport {
  std::uint64_t timestamp_ms = 0;
  std::vector<CompressionPrefixRow> prefixes;  // heaviest first
};

CompressionPrefixesReport compute_compression_prefixes_report(core::scheduler::SchedulerStateView state,
                                                              std::uint64_t timestamp_ms);

std::string compression_prefixes_json(const CompressionPrefixesReport& report);

}  // namespace zelkor::scheduler::observability
