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
#include "scheduler/observability/prefix_metrics_json.hpp"

namespace zelkor::scheduler::observability {

#define ZELKOR_COMPRESSION_PREFIX_ROW_MEMBERS(F, S)    \
  F(std::string, prefix)                               \
  S(std::optional<core::TransferPrefixMetrics>, net)   \
  S(std::optional<core::SpillPrefixMetrics>, disk)

struct CompressionPrefixRow {
  ZELKOR_JSON_FIELDS(ZELKOR_COMPRESSION_PREFIX_ROW_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(CompressionPrefixRow);

// codecs: the labels of the codec slots (core::kCodecLabels); prefixes:
// heaviest first.
#define ZELKOR_COMPRESSION_PREFIXES_REPORT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ms)                        \
  F(CodecLabels, codecs)                                \
  F(std::vector<CompressionPrefixRow>, prefixes)

struct CompressionPrefixesReport {
  ZELKOR_JSON_FIELDS(ZELKOR_COMPRESSION_PREFIXES_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(CompressionPrefixesReport);

CompressionPrefixesReport compute_compression_prefixes_report(core::scheduler::SchedulerStateView state,
                                                              std::uint64_t timestamp_ms);

std::string compression_prefixes_json(const CompressionPrefixesReport& report);

}  // namespace zelkor::scheduler::observability
