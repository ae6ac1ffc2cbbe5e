#pragma once
// /api/spans: the spans of the scheduler process's ring and those the
// workers return for one query, deduplicated, ordered by start and cut to
// the latest `limit`. Workers that do not answer within 2 seconds leave the
// answer partial, never failed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/observe/span_wire.hpp"
#include "core/scheduler/state_view.hpp"
#include "core/wire/messages/worker_message.hpp"
#include "scheduler/observability/json_members.hpp"

namespace zelkor::scheduler::observability {

struct SpansQuery {
  std::optional<std::string> name{};
  std::optional<std::uint64_t> min_duration_ms{};
  std::optional<std::string> task{};
  std::optional<std::uint64_t> start_ns{};
  std::optional<std::uint64_t> end_ns{};
  std::optional<std::uint64_t> limit{};
  std::optional<std::uint64_t> min_span_id{};
  std::optional<std::string> worker{};
};

core::Result<SpansQuery> parse_spans_query(std::string_view query);

inline constexpr std::uint64_t kDefaultSpansLimit = 1000;
// One full span ring's worth (the default ring capacity). Every source
// returns up to the limit before the merge cuts it, so an unbounded limit
// would let one request hold (workers + 1) whole rings in the scheduler.
inline constexpr std::uint64_t kMaxSpansLimit = 1'000'000;

// A span with where it was recorded: "scheduler" or a worker's address.
struct SourcedSpan {
  core::SpanEventWire span;
  std::string worker;
};

// A span as the report writes it: views into a SourcedSpan, made as it is
// written. duration_ns: end_ns - start_ns, 0 when the span ends before it
// starts; count: null when absent.
using SpanKeys = std::span<const core::TaskKey>;
using SpanMetadata = std::span<const std::pair<std::string, std::string>>;
#define ZELKOR_SPAN_INFO_MEMBERS(F, S)    \
  F(std::uint64_t, trace_id)              \
  F(std::uint64_t, span_id)               \
  F(std::uint64_t, parent_span_id)        \
  F(std::string_view, name)               \
  F(std::uint64_t, start_ns)              \
  F(std::uint64_t, end_ns)                \
  F(std::uint64_t, duration_ns)           \
  F(std::optional<std::uint64_t>, count)  \
  F(SpanKeys, keys)                       \
  F(SpanMetadata, metadata)               \
  F(std::string_view, worker)

struct SpanInfo {
  ZELKOR_JSON_FIELDS(ZELKOR_SPAN_INFO_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(SpanInfo);

// Written as its SpanInfo.
void append_json(JsonTag, std::string& out, const SourcedSpan& span);

#define ZELKOR_SPANS_REPORT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ms)          \
  F(std::vector<SourcedSpan>, spans)      \
  F(std::uint64_t, total_in_buffer)       \
  F(std::uint64_t, workers_queried)       \
  F(std::uint64_t, workers_responded)

struct SpansReport {
  ZELKOR_JSON_FIELDS(ZELKOR_SPANS_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(SpansReport);

std::string spans_json(const SpansReport& report);

// What one request asks: the filter (its limit always set), whether the
// scheduler process's own spans are included, and the workers to ask in
// worker-table order.
struct SpansPlan {
  core::SpanFilter filter;
  bool include_local = false;
  std::vector<core::WorkerAddress> workers;
  std::uint64_t limit() const noexcept { return filter.limit.value_or(kDefaultSpansLimit); }
};
SpansPlan plan_spans(const SpansQuery& query, core::scheduler::SchedulerStateView state);

// The local spans in front of the workers' (in arrival order), the first
// of each (span id, start) kept, sorted by start, the latest `limit` kept.
std::vector<SourcedSpan> merge_spans(std::vector<SourcedSpan> local, std::vector<SourcedSpan> from_workers,
                                     std::uint64_t limit);

}  // namespace zelkor::scheduler::observability
