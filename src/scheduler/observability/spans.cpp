/*
 * Builds the span report by gathering spans from the scheduler's own buffer and from the workers.
 * A query string becomes a SpansQuery, plan_spans turns that into one filter plus the list of
 * sources, and collect_spans_report asks the workers, then merges their answers with the local
 * spans on the blocking pool. Missing workers or a failed merge shrink the report but do not stop
 * it from being returned. The outermost coroutine supplies the real connections and the local
 * lookup, then sends the result on the request's one-shot.
 */
#include "scheduler/observability/spans.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "runtime/blocking_pool.hpp"
#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/json_text.hpp"
#include "scheduler/observability/query.hpp"
#include "scheduler/observability/spans_task.hpp"
#include "scheduler/observability/worker_round.hpp"

namespace zelkor::scheduler::observability {

namespace {

constexpr std::string_view kSpansTarget = "zelkor_scheduler::observability::spans";
constexpr std::uint64_t kNsPerMs = 1'000'000;

// Shared by all span queries in the process, so rounds that overlap get different ids.
std::atomic<std::uint64_t> next_span_query_id{1};

struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept {
    // Multiplying first keeps the halves from cancelling: a plain xor would hash every pair of
    // equal numbers to 0. Collisions cost only time, since the set still compares whole pairs.
    return std::hash<std::uint64_t>{}(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
  }
};

}  // namespace

core::Result<SpansQuery> parse_spans_query(std::string_view query) {
  auto fields =
      known_fields(query, {"name", "min_duration_ms", "task", "start_ns", "end_ns", "limit", "min_span_id", "worker"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  SpansQuery q;
  q.name = text_field(*fields, "name");
  q.task = text_field(*fields, "task");
  q.worker = text_field(*fields, "worker");
  const std::pair<std::string_view, std::optional<std::uint64_t>*> numbers[] = {
      {"min_duration_ms", &q.min_duration_ms}, {"start_ns", &q.start_ns},       {"end_ns", &q.end_ns},
      {"limit", &q.limit},                     {"min_span_id", &q.min_span_id},
  };
  // Each entry points at a field of `q`, so the numeric fields share one parse and error path. The
  // first number that fails to parse ends the call.
  for (const auto& [name, into] : numbers) {
    auto n = unsigned_field(*fields, name);
    if (!n) return std::unexpected(std::move(n.error()));
    *into = *n;
  }
  return q;
}

ZELKOR_JSON_WRITER(SpanInfo, ZELKOR_SPAN_INFO_MEMBERS)

void append_json(JsonTag, std::string& out, const SourcedSpan& s) {
  const core::SpanEventWire& span = s.span;
  // The duration is derived here, and is 0 when the end is not after the start: start 100 and end
  // 40 give 0, where the unsigned subtraction would wrap to a huge value.
  append_json(JsonTag{}, out,
              SpanInfo{span.trace_id, span.span_id, span.parent_span_id, span.name, span.start_ns, span.end_ns,
                       span.end_ns > span.start_ns ? span.end_ns - span.start_ns : 0, span.count, span.keys,
                       span.metadata, s.worker});
}

ZELKOR_JSON_WRITER(SpansReport, ZELKOR_SPANS_REPORT_MEMBERS)

std::string spans_json(const SpansReport& r) {
  std::string out;
  append_json(JsonTag{}, out, r);
  return out;
}

SpansPlan plan_spans(const SpansQuery& q, core::scheduler::SchedulerStateView state) {
  SpansPlan plan;
  plan.filter.name_prefix = q.name;
  // A minimum of 5 ms becomes 5,000,000 ns; without a minimum the filter field is left as it was.
  if (q.min_duration_ms) {
    // Saturates: a huge minimum keeps no span rather than wrapping to a small one.
    plan.filter.min_duration_ns =
        *q.min_duration_ms > UINT64_MAX / kNsPerMs ? UINT64_MAX : *q.min_duration_ms * kNsPerMs;
  }
  if (q.task) plan.filter.task_key = core::TaskKey(*q.task);
  plan.filter.start_ns = q.start_ns;
  plan.filter.end_ns = q.end_ns;
  plan.filter.min_span_id = q.min_span_id;
  // An absent limit takes the default, and a larger one is cut to the maximum. The filter goes to
  // every source, so together they may return more than this, which merge_spans trims.
  plan.filter.limit = std::min(q.limit.value_or(kDefaultSpansLimit), kMaxSpansLimit);
  // Without a worker in the query all sources take part. The name "scheduler" selects the local
  // spans, and a name that matches nothing leaves both sources empty.
  plan.include_local = !q.worker || *q.worker == "scheduler";
  // Copies the addresses, so the plan stays valid if the worker set changes while answers are
  // awaited.
  for (const auto& address : state.workers().keys()) {
    if (!q.worker || address.view() == *q.worker) plan.workers.emplace_back(address);
  }
  return plan;
}

std::vector<SourcedSpan> merge_spans(std::vector<SourcedSpan> local, std::vector<SourcedSpan> from_workers,
                                     std::uint64_t limit) {
  // Local spans go first so that, among duplicates, the scheduler's copy is the one kept.
  std::vector<SourcedSpan> merged = std::move(local);
  merged.reserve(merged.size() + from_workers.size());
  for (auto& s : from_workers) merged.push_back(std::move(s));
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, PairHash> seen;
  seen.reserve(merged.size());
  // A span counts as a duplicate when both its id and its start time were seen before, so an id
  // with a different start survives.
  std::erase_if(merged, [&](const SourcedSpan& s) { return !seen.emplace(s.span.span_id, s.span.start_ns).second; });
  std::stable_sort(merged.begin(), merged.end(),
                   [](const SourcedSpan& a, const SourcedSpan& b) { return a.span.start_ns < b.span.start_ns; });
  // Sorted oldest first, so cutting the front keeps the newest. With starts 10, 20 and 30 and a
  // limit of 2, the spans at 20 and 30 remain.
  if (merged.size() > limit) merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(limit));
  return merged;
}

runtime::Async<SpansReport> collect_spans_report(SpansQuery query,
                                                 std::shared_ptr<core::scheduler::SchedulerState> state,
                                                 SendQuerySpans send, LocalSpans local,
                                                 std::shared_ptr<SpanQueryWaiters> waiters) {
  SpansReport report;
  report.timestamp_ms = timestamp_ms_now();
  // The scheduler state is read here, before the first suspension, and not again afterwards.
  const SpansPlan plan = plan_spans(query, *state);
  report.workers_queried = plan.workers.size();

  std::vector<SourcedSpan> from_workers;
  std::uint64_t total = 0;
  if (!plan.workers.empty()) {
    // Relaxed order is enough, since the id only has to be unique and guards no other data.
    const std::uint64_t id = next_span_query_id.fetch_add(1, std::memory_order_relaxed);
    // The callbacks refer to locals of this coroutine, which stay alive because the round is
    // awaited before the block ends.
    auto asking = ask_workers<core::to_scheduler::SpansResponse>(
        plan.workers, id, std::move(waiters),
        [&](const core::WorkerAddress& address) {
          return send(address, core::to_worker::QuerySpans{id, plan.filter});
        },
        [&](core::to_scheduler::SpansResponse& answer) {
          const std::string worker(answer.worker.view());
          for (auto& span : answer.spans) from_workers.push_back(SourcedSpan{std::move(span), worker});
          // Adds up what the sources report for their buffers, not the spans returned, so the sum
          // can exceed the size of the list.
          total += answer.total_in_buffer;
        },
        WorkerRoundText{kSpansTarget, "QuerySpans", "Span query timed out, returning partial results"});
    // Fewer responses than workers queried tells the reader that the report is partial.
    report.workers_responded = co_await std::move(asking);
  }

  // Copying the ring and sorting may take long: off the scheduler loop.
  auto merging = runtime::run_blocking(
      [filter = plan.filter, include_local = plan.include_local, limit = plan.limit(), local = std::move(local),
       from_workers = std::move(from_workers), total]() mutable {
        std::vector<SourcedSpan> own;
        if (include_local) {
          // Runs inside the blocking job, so `local` has to be callable from that thread.
          core::SpanQueryResult found = local(filter);
          own.reserve(found.spans.size());
          for (const auto& span : found.spans) own.push_back(SourcedSpan{core::to_wire(span), "scheduler"});
          total += found.total;
        }
        // The job works on its own copy of the total, so the sum has to travel back with the
        // spans.
        return std::pair(merge_spans(std::move(own), std::move(from_workers), limit), total);
      });
  auto merged = co_await std::move(merging);
  if (merged) {
    report.spans = std::move(merged->first);
    report.total_in_buffer = merged->second;
  } else {
    // The report is still returned with its worker counts; the spans and the total are simply not
    // filled in.
    ZLOG_WARN(kSpansTarget, "span report processing task failed: {}", merged.error().message);
  }
  co_return report;
}

runtime::Async<void> compute_spans_report_with_workers(SpansQuery query, runtime::OneshotSender<SpansReport> reply,
                                                       std::shared_ptr<core::scheduler::SchedulerState> state,
                                                       std::shared_ptr<comm::server::ConnectionManager> connections,
                                                       std::shared_ptr<SpanQueryWaiters> waiters) {
  SendQuerySpans send = send_through<core::to_worker::QuerySpans>(std::move(connections));
  LocalSpans local = [](const core::SpanFilter& filter) { return core::query_spans(filter); };
  auto collect = collect_spans_report(std::move(query), std::move(state), std::move(send), std::move(local),
                                      std::move(waiters));
  // Sent once, after collection has finished. The waiting handler stays suspended until then.
  reply.send(co_await std::move(collect));
}

}  // namespace zelkor::scheduler::observability
