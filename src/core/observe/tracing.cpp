/*
 * Collects finished spans in a bounded ring and answers queries on it. A SpanGuard takes its id
 * and start time when it is constructed; closing it takes the end time and hands the span to the
 * process-wide recorder, which keeps it only if recording is on and the ring's lock is free.
 * Readers do wait for that lock, and spans that finish while they hold it are dropped. The ring's
 * capacity at a scheduler start comes from the embedding program's choice, the environment or a
 * default, in that order.
 */
#include "core/observe/tracing.hpp"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "core/base/env.hpp"

namespace zelkor::core {

namespace detail {
// Initialized at compile time, so static initializers in other translation units can already use
// it.
constinit SpanRecorder g_span_recorder;
}

namespace {
// Ids start at 1 because 0 stands for no trace or no parent. Relaxed order is enough, since only
// uniqueness matters.
std::atomic<std::uint64_t> g_next_trace_id{1};
std::atomic<std::uint64_t> g_next_span_id{1};
std::atomic<std::uint64_t> g_chosen_capacity{0};
std::atomic<bool> g_capacity_chosen{false};
}  // namespace

std::uint64_t new_trace_id() noexcept { return g_next_trace_id.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t new_span_id() noexcept { return g_next_span_id.fetch_add(1, std::memory_order_relaxed); }

std::optional<SpanName> known_span_name(std::string_view text) noexcept {
  for (std::string_view known : kKnownSpanNames)
    if (known == text) return SpanName::constant(known);
  return std::nullopt;
}

bool SpanFilter::matches(const SpanEvent& span) const noexcept {
  if (name_prefix && !span.name.view().starts_with(*name_prefix)) return false;
  if (min_duration_ns && span.duration_ns() < *min_duration_ns) return false;
  if (task_key && std::find(span.keys.begin(), span.keys.end(), *task_key) == span.keys.end()) return false;
  // Both time bounds are strict: with start_ns 100 a span ending at 100 fails and one ending at
  // 101 passes.
  if (start_ns && span.end_ns <= *start_ns) return false;
  if (end_ns && span.start_ns >= *end_ns) return false;
  if (min_span_id && span.span_id <= *min_span_id) return false;
  return true;
}

SpanEventWire to_wire(const SpanEvent& span) {
  return SpanEventWire{span.trace_id, span.span_id,  span.parent_span_id, std::string(span.name.view()),
                       span.start_ns, span.end_ns,   span.count,          span.keys,
                       span.metadata};
}

bool SpanRecorder::enable(std::uint64_t capacity) {
  std::lock_guard lock(mutex_);
  // After disable() this test fails, so enabling again replaces the old ring and discards the
  // spans still in it.
  if (recording() && ring_) return false;
  // The ring grows as spans arrive, so even a huge capacity costs nothing now.
  ring_.emplace(capacity);
  recording_.store(true, std::memory_order_release);
  return true;
}

void SpanRecorder::record(SpanEvent span) noexcept {
  // A first test without the lock keeps the switched-off case cheap.
  if (!recording()) return;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !ring_) return;
  try {
    ring_->push(std::move(span));
  } catch (const std::bad_alloc&) {
    // Out of memory while growing the ring: the span is dropped like any other.
  }
}

std::vector<SpanEvent> SpanRecorder::take() {
  std::lock_guard lock(mutex_);
  if (!ring_) return {};
  return ring_->take_all();
}

SpanQueryResult SpanRecorder::query(const SpanFilter& filter) const {
  SpanQueryResult result;
  std::lock_guard lock(mutex_);
  if (!ring_) return result;
  // Counts the held spans before any filtering, so a query with limit 0 still learns the ring's
  // size.
  result.total = ring_->size();
  std::uint64_t limit = filter.limit.value_or(UINT64_MAX);
  // The visitor tests the limit only after adding a span, so without this return a limit of 0
  // would yield one span.
  if (limit == 0) return result;
  ring_->visit_newest_first([&](const SpanEvent& span) {
    // The id cursor: spans at or below it, and everything older, were seen before.
    if (filter.min_span_id && span.span_id <= *filter.min_span_id) return false;
    if (filter.matches(span)) result.spans.push_back(span);
    return result.spans.size() < limit;
  });
  // The visit runs from the newest span so that it can stop at the limit. For spans 1 to 5 and
  // limit 2 it collects 5 and 4, which are turned round to 4 and 5.
  std::reverse(result.spans.begin(), result.spans.end());
  return result;
}

void enable_tracing(std::uint64_t capacity) {
  capture_time_base();
  detail::g_span_recorder.enable(capacity);
}

std::uint64_t tracing_capacity_from_text(std::optional<std::string_view> text) noexcept {
  if (!text) return kDefaultTracingCapacity;
  return parse_u64_decimal(*text).value_or(kDefaultTracingCapacity);
}

std::uint64_t tracing_capacity_from_env() {
  auto text = env_text("ZELKOR_TRACING_CAPACITY");
  return text ? tracing_capacity_from_text(*text) : kDefaultTracingCapacity;
}

void set_chosen_tracing_capacity(std::uint64_t capacity) noexcept {
  // The value is stored before the flag, whose release pairs with the acquire in
  // tracing_capacity_for_start(): a thread that sees the flag also sees a capacity. The separate
  // flag lets 0 be a valid choice.
  g_chosen_capacity.store(capacity, std::memory_order_relaxed);
  g_capacity_chosen.store(true, std::memory_order_release);
}

std::uint64_t tracing_capacity_for_start() {
  if (g_capacity_chosen.load(std::memory_order_acquire)) return g_chosen_capacity.load(std::memory_order_relaxed);
  return tracing_capacity_from_env();
}

SpanGuard::SpanGuard(SpanName name, std::uint64_t trace_id, std::uint64_t parent_span_id) noexcept {
  span_.trace_id = trace_id;
  // Taken at opening, so child spans can name this one as parent before it is recorded.
  span_.span_id = new_span_id();
  span_.parent_span_id = parent_span_id;
  span_.name = std::move(name);
  span_.start_ns = now_ns();
}

void SpanGuard::close() noexcept {
  if (!open_) return;
  // Makes a second close(), or the destructor after it, do nothing. The span is moved out below,
  // so keys and metadata have to be added before closing.
  open_ = false;
  span_.end_ns = now_ns();
  record_span(std::move(span_));
}

void SpanGuard::add_metadata(std::vector<std::pair<std::string, std::string>> pairs) {
  for (auto& pair : pairs) span_.metadata.push_back(std::move(pair));
}

SpanGuard open_recording_span(SpanName name, std::uint64_t trace_id, std::uint64_t parent_span_id) noexcept {
  return SpanGuard(std::move(name), trace_id, parent_span_id);
}

std::vector<std::pair<std::string, std::string>> byte_metadata(std::uint64_t uncompressed_bytes,
                                                               std::uint64_t compressed_bytes) {
  double u = static_cast<double>(uncompressed_bytes);
  double c = static_cast<double>(compressed_bytes);
  // 1000 bytes compressed to 250 give a ratio of 0.250000 and a factor of 4.000000.
  double ratio = uncompressed_bytes == 0 ? 0.0 : c / u;
  double factor = compressed_bytes == 0 ? 0.0 : u / c;
  return {{"uncompressed_bytes", fmt::format("{}", uncompressed_bytes)},
          {"compressed_bytes", fmt::format("{}", compressed_bytes)},
          {"compression_ratio", fmt::format("{:.6f}", ratio)},
          {"compression_factor", fmt::format("{:.6f}", factor)}};
}

}  // namespace zelkor::core
