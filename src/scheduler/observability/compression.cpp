/*
 * Joins the workers' transfer and spill totals by key prefix, orders the rows by the logical bytes
 * they moved, and writes them as JSON.
 */
#include "scheduler/observability/compression.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "core/scheduler/reports.hpp"
#include "scheduler/observability/json_record.hpp"

namespace zelkor::scheduler::observability {

namespace {

// Logical bytes moved over the network and to and from disk; wraps like the
// counters it sums.
std::uint64_t weight(const CompressionPrefixRow& row) {
  // A missing side adds nothing: 100 sent and 50 received with no disk figures weigh 150.
  std::uint64_t w = 0;
  if (row.net) w += row.net->send_logical_bytes + row.net->recv_logical_bytes;
  if (row.disk) w += row.disk->spill_logical_bytes + row.disk->unspill_logical_bytes;
  return w;
}

}  // namespace

CompressionPrefixesReport compute_compression_prefixes_report(core::scheduler::SchedulerStateView state,
                                                              std::uint64_t timestamp_ms) {
  CompressionPrefixesReport r;
  r.timestamp_ms = timestamp_ms;
  r.codecs = core::kCodecLabels;
  const auto net = core::scheduler::transfer_prefix_totals(state);
  const auto disk = core::scheduler::spill_prefix_totals(state);
  // Every prefix of either table, ascending bytewise.
  std::map<std::string_view, CompressionPrefixRow> rows;
  // Indexing creates the row on first sight, so a prefix found in just one table keeps the other
  // side empty. The map's keys are views, so the text they point to must outlive it.
  for (const auto& [prefix, m] : net) rows[prefix.view()].net = m;
  for (const auto& [prefix, m] : disk) rows[prefix.view()].disk = m;
  r.prefixes.reserve(rows.size());
  for (auto& [prefix, row] : rows) {
    // Copies the text out of the view, because the report outlives the tables.
    row.prefix = std::string(prefix);
    r.prefixes.push_back(std::move(row));
  }
  // Being stable, the sort leaves rows of equal weight in the bytewise order the map gave them.
  std::stable_sort(r.prefixes.begin(), r.prefixes.end(),
                   [](const CompressionPrefixRow& a, const CompressionPrefixRow& b) { return weight(a) > weight(b); });
  return r;
}

// The writers use the same member lists as the structs, so a field added to a list reaches both.
ZELKOR_JSON_WRITER(CompressionPrefixRow, ZELKOR_COMPRESSION_PREFIX_ROW_MEMBERS)
ZELKOR_JSON_WRITER(CompressionPrefixesReport, ZELKOR_COMPRESSION_PREFIXES_REPORT_MEMBERS)

std::string compression_prefixes_json(const CompressionPrefixesReport& r) {
  std::string out;
  append_json(JsonTag{}, out, r);
  return out;
}

}  // namespace zelkor::scheduler::observability
