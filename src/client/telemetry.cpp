#include "client/telemetry.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <tuple>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "client/process_ids.hpp"
#include "core/observe/process_metrics.hpp"
#include "core/observe/tracing.hpp"
#include "runtime/interval.hpp"
#include "runtime/race.hpp"

namespace zelkor::client::telemetry {

namespace {

// What a span keeps when the scheduler records a copy of it: all but its id.
struct SpanPrint {
  std::string name;
  std::uint64_t trace_id = 0;
  std::uint64_t parent_span_id = 0;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  friend bool operator==(const SpanPrint&, const SpanPrint&) = default;
};

struct SpanPrintHash {
  std::size_t operator()(const SpanPrint& p) const noexcept {
    std::size_t seed = std::hash<std::string>{}(p.name);
    boost::hash_combine(seed, p.trace_id);
    boost::hash_combine(seed, p.parent_span_id);
    boost::hash_combine(seed, p.start_ns);
    boost::hash_combine(seed, p.end_ns);
    return seed;
  }
};

// A scheduler in this process records every forwarded span again, under a
// new id, in the ring the forwarder reads: sent on, each copy would come
// back again every flush, for ever. Forwarded spans are remembered (the
// newest few thousand) and one later span with the same print is taken as
// the scheduler's copy of each.
class ForwardedSpans {
 public:
  static constexpr std::size_t kCapacity = 2048;

  void remember(SpanPrint print) {
    if (order_.size() >= kCapacity) {
      forget(order_.front());
      order_.pop_front();
    }
    ++outstanding_[print];
    order_.push_back(std::move(print));
  }

  // Whether the span is the copy of one forwarded earlier; matches it once.
  bool take_copy(const SpanPrint& print) {
    if (outstanding_.empty()) return false;
    return forget(print);
  }

 private:
  bool forget(const SpanPrint& print) {
    auto it = outstanding_.find(print);
    if (it == outstanding_.end()) return false;
    if (--it->second == 0) outstanding_.erase(it);
    return true;
  }

  std::deque<SpanPrint> order_;
  boost::unordered_flat_map<SpanPrint, std::uint32_t, SpanPrintHash> outstanding_;
};

struct Queue {
  std::mutex mutex;  // taken before the span recorder's lock
  std::deque<core::ClientEventWire> events;
  std::uint64_t forwarded_span_mark = 0;
  ForwardedSpans forwarded;
};

Queue& queue() {
  static Queue q;  // lives for the process: unsent events wait for the next owner
  return q;
}

SpanPrint print_of(const core::SpanEvent& span) {
  return SpanPrint{std::string(span.name.view()), span.trace_id, span.parent_span_id, span.start_ns, span.end_ns};
}

// Under the queue's lock: the new client spans, the mark raised past them.
std::vector<core::SpanEventWire> take_spans(Queue& q) {
  core::SpanFilter filter;
  filter.name_prefix = std::string(kClientSpanPrefix);
  filter.min_span_id = q.forwarded_span_mark;
  filter.limit = kMaxSpansPerFlush;
  core::SpanQueryResult found = core::query_spans(filter);
  std::vector<core::SpanEventWire> out;
  out.reserve(found.spans.size());
  for (const core::SpanEvent& span : found.spans) {
    q.forwarded_span_mark = std::max(q.forwarded_span_mark, span.span_id);
    SpanPrint print = print_of(span);
    if (q.forwarded.take_copy(print)) continue;
    q.forwarded.remember(std::move(print));
    out.push_back(core::to_wire(span));
  }
  return out;
}

std::vector<core::ClientEventWire> take_events(Queue& q) {
  const std::size_t n = std::min(q.events.size(), kMaxEventsPerFlush);
  std::vector<core::ClientEventWire> out(std::make_move_iterator(q.events.begin()),
                                         std::make_move_iterator(q.events.begin() + static_cast<std::ptrdiff_t>(n)));
  q.events.erase(q.events.begin(), q.events.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

runtime::Async<void> tick_until_cancelled(const core::ClientId& client, const client::ClientBackend& backend) {
  runtime::Interval interval(kFlushPeriod, runtime::MissedTick::Delay);
  core::ProcessSampler sampler;
  (void)sampler.sample();  // the baseline of the first processor figure
  std::vector<core::ClientMetricsPoint> metrics;
  std::uint64_t ticks = 0;
  for (;;) {
    co_await interval.tick();
    if (++ticks % kTicksPerSample == 0) {
      const core::ProcessSample s = sampler.sample();
      metrics.push_back(core::ClientMetricsPoint{s.timestamp_ns, s.cpu_percent, s.memory_bytes});
    }
    flush_once(client, backend, metrics);
  }
}

runtime::Async<void> wait_for_stop(runtime::OneshotReceiver<client::Unit>& stop) { (void)co_await stop.recv(); }

}  // namespace

void push_event(std::string kind, std::optional<core::TaskKey> key, Metadata metadata) {
  if (!client::telemetry_forwarder_claimed()) return;
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  if (q.events.size() >= kMaxQueuedEvents) return;
  q.events.push_back(core::ClientEventWire{std::move(kind), std::move(key), std::move(metadata)});
}

void flush_once(const core::ClientId& client, const client::ClientBackend& backend,
                std::vector<core::ClientMetricsPoint>& metrics) {
  core::to_scheduler::ClientTelemetry message;
  {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    message.spans = take_spans(q);
    message.events = take_events(q);
  }
  message.metrics = std::exchange(metrics, {});
  if (message.spans.empty() && message.events.empty() && message.metrics.empty()) return;
  message.client = client;
  (void)backend.send(core::SchedulerMessage(std::move(message)));  // a closed queue drops it
}

runtime::Async<void> run_forwarder(core::ClientId client, client::ClientBackend backend,
                                   runtime::OneshotReceiver<client::Unit> stop) {
  // The ticking loop flushes right after each sample, so it holds none
  // when the stop cancels it.
  std::vector<runtime::Async<void>> loops;
  loops.push_back(tick_until_cancelled(client, backend));
  loops.push_back(wait_for_stop(stop));
  co_await runtime::race(std::move(loops));
  std::vector<core::ClientMetricsPoint> none;
  flush_once(client, backend, none);
}

client::TelemetryForwarder forwarder() { return run_forwarder; }

}  // namespace zelkor::client::telemetry
