#pragma once
// Span recording: named intervals on the now_ns clock, linked to a trace and
// a parent span, kept in one bounded process-wide ring while recording is on.
// Recording never waits: a span that finds the ring's lock held is dropped,
// and with recording off opening a span costs one atomic load.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bounded_ring.hpp"
#include "core/base/clock.hpp"
#include "core/observe/span_wire.hpp"
#include "core/base/types.hpp"

namespace zelkor::core {

// A span's name: a constant text of the program (a string literal, shared
// for free) or, for names chosen at run time, an owned copy.
class SpanName {
 public:
  SpanName() noexcept = default;
  template <std::size_t N>
  SpanName(const char (&literal)[N]) noexcept : view_(literal, N - 1) {}  // NOLINT: literals convert
  // A text the caller guarantees lives as long as the process.
  static SpanName constant(std::string_view text) noexcept {
    SpanName n;
    n.view_ = text;
    return n;
  }
  static SpanName copy(std::string_view text) {
    SpanName n;
    n.owned_ = std::make_shared<const std::string>(text);
    n.view_ = *n.owned_;
    return n;
  }
  std::string_view view() const noexcept { return view_; }
  friend bool operator==(const SpanName& a, const SpanName& b) noexcept { return a.view_ == b.view_; }

 private:
  std::string_view view_;
  std::shared_ptr<const std::string> owned_;
};

struct SpanEvent {
  std::uint64_t trace_id = 0;  // 0: no trace
  std::uint64_t span_id = 0;
  std::uint64_t parent_span_id = 0;  // 0: no parent
  SpanName name;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  std::optional<std::uint64_t> count;
  std::vector<TaskKey> keys;
  std::vector<std::pair<std::string, std::string>> metadata;  // in insertion order

  // end_ns - start_ns, or 0 when the end lies before the start.
  std::uint64_t duration_ns() const noexcept { return end_ns > start_ns ? end_ns - start_ns : 0; }
};

SpanEventWire to_wire(const SpanEvent& span);

// Every name the roles record spans under, in a fixed order. Spans that
// arrive from outside are taken only under one of these names.
inline constexpr std::array<std::string_view, 63> kKnownSpanNames{
    "worker.receive_task",
    "worker.task_complete",
    "worker.store_data",
    "worker.handle_event",
    "worker.exec.gil",
    "worker.exec.deserialize",
    "worker.exec.call",
    "worker.deserialize",
    "worker.idle",
    "worker.paused",
    "worker.transfer.recv",
    "worker.send_data_to_scheduler",
    "worker.spill.serialize",
    "worker.spill.compress",
    "worker.spill.write",
    "worker.spill.mutex_wait",
    "worker.unspill.read",
    "worker.unspill.decompress",
    "worker.unspill.deserialize",
    "worker.unspill.mutex_wait",
    "scheduler.handle_message",
    "scheduler.handle_worker_message",
    "scheduler.handle_update_graph",
    "scheduler.transition",
    "scheduler.batch_transitions",
    "scheduler.tasks_finished",
    "scheduler.data_received",
    "scheduler.decide_worker",
    "scheduler.ingest.add_tasks",
    "scheduler.ingest.mark_keys",
    "scheduler.ingest.release",
    "scheduler.ingest.reverse_deps",
    "scheduler.ingest.transitions",
    "scheduler.expand.unpickle",
    "scheduler.expand.build_graph",
    "scheduler.expand.dask_order",
    "scheduler.expand.build_task_specs",
    "scheduler.expand.output_keys",
    "scheduler.sender.flush_client",
    "scheduler.sender.flush_worker",
    "scheduler.metrics",
    "comm.recv",
    "client.dask_get",
    "client.dask_compute",
    "client.dask_persist",
    "client.dask_gather",
    "client.translate_graph",
    "client.submit_graph",
    "client.dask_order",
    "client.serialize_tasks",
    "client.convert_legacy",
    "client.optimize",
    "client.unpack_collections",
    "client.lower_graph",
    "client.repack_results",
    "client.submit.serialize",
    "client.submit.send",
    "client.gather.wait",
    "client.gather.deserialize",
    "client.gather",
    "client.map.send",
    "client.receive_result",
    "python_unknown",
};

// The table's constant for `text`, or nothing when the name is not known.
std::optional<SpanName> known_span_name(std::string_view text) noexcept;

// Next values of the process-wide id counters (each starts at 1).
std::uint64_t new_trace_id() noexcept;
std::uint64_t new_span_id() noexcept;

struct SpanQueryResult {
  std::vector<SpanEvent> spans;  // the newest `limit` matches, oldest first
  std::uint64_t total = 0;       // spans held in the ring at the query
};

// The switch and the ring. The process has one (below); tests may make their own.
class SpanRecorder {
 public:
  constexpr SpanRecorder() noexcept = default;
  SpanRecorder(const SpanRecorder&) = delete;
  SpanRecorder& operator=(const SpanRecorder&) = delete;

  bool recording() const noexcept { return recording_.load(std::memory_order_acquire); }

  // Switches recording on. An existing ring is kept (capacity ignored) while
  // recording is on; otherwise a new empty ring of `capacity` replaces it.
  // Returns whether a new ring was made.
  bool enable(std::uint64_t capacity);
  // Switches recording off; the ring and its spans stay.
  void disable() noexcept { recording_.store(false, std::memory_order_release); }

  // Appends a finished span, evicting the oldest when full. Dropped when
  // recording is off, the ring's lock is held by anyone, or there is no ring.
  void record(SpanEvent span) noexcept;

  std::vector<SpanEvent> take();
  SpanQueryResult query(const SpanFilter& filter) const;

  // Calls fn(const SpanEvent&) on the held spans, newest first, until it
  // returns false; reads in place, holding the ring's lock meanwhile.
  template <class Fn>
  void visit(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    if (ring_) ring_->visit_newest_first(fn);
  }

 private:
  std::atomic<bool> recording_{false};
  mutable std::mutex mutex_;  // guards ring_
  std::optional<BoundedRing<SpanEvent>> ring_;
};

namespace detail {
extern constinit SpanRecorder g_span_recorder;
}

// The process-wide recorder.
inline SpanRecorder& span_recorder() noexcept { return detail::g_span_recorder; }
inline bool tracing_enabled() noexcept { return detail::g_span_recorder.recording(); }

// Captures the time base (first call only), then switches recording on.
void enable_tracing(std::uint64_t capacity);
inline void disable_tracing() noexcept { detail::g_span_recorder.disable(); }
inline void record_span(SpanEvent span) noexcept { detail::g_span_recorder.record(std::move(span)); }
inline std::vector<SpanEvent> take_spans() { return detail::g_span_recorder.take(); }
inline SpanQueryResult query_spans(const SpanFilter& filter) { return detail::g_span_recorder.query(filter); }

inline constexpr std::uint64_t kDefaultTracingCapacity = 1'000'000;

// ZELKOR_TRACING_CAPACITY as text (nothing when unset or not UTF-8) to a
// capacity: an unsigned decimal with an optional "+" ("0" gives 0); anything
// else gives the default.
std::uint64_t tracing_capacity_from_text(std::optional<std::string_view> text) noexcept;
std::uint64_t tracing_capacity_from_env();

// The capacity a scheduler switches recording on with at its start: the one
// the embedding program chose last (set_chosen_tracing_capacity), else
// ZELKOR_TRACING_CAPACITY. Kept in a process-wide atomic rather than written
// into the environment, which other threads may be reading.
void set_chosen_tracing_capacity(std::uint64_t capacity) noexcept;
std::uint64_t tracing_capacity_for_start();

// An open span of the process-wide recorder; closing (or destroying) it takes
// the end time and records it.
class SpanGuard {
 public:
  SpanGuard(SpanGuard&& other) noexcept : span_(std::move(other.span_)), open_(other.open_) {
    other.open_ = false;
  }
  SpanGuard& operator=(SpanGuard&& other) noexcept {
    if (this != &other) {
      close();
      span_ = std::move(other.span_);
      open_ = other.open_;
      other.open_ = false;
    }
    return *this;
  }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard() { close(); }

  void close() noexcept;

  std::uint64_t trace_id() const noexcept { return span_.trace_id; }
  std::uint64_t span_id() const noexcept { return span_.span_id; }
  void set_count(std::uint64_t count) noexcept { span_.count = count; }
  void add_key(TaskKey key) { span_.keys.push_back(std::move(key)); }
  void add_metadata(std::string name, std::string value) {
    span_.metadata.emplace_back(std::move(name), std::move(value));
  }
  void add_metadata(std::vector<std::pair<std::string, std::string>> pairs);

 private:
  friend SpanGuard open_recording_span(SpanName, std::uint64_t, std::uint64_t) noexcept;
  SpanGuard(SpanName name, std::uint64_t trace_id, std::uint64_t parent_span_id) noexcept;

  SpanEvent span_;
  bool open_ = true;
};

// Takes a span id and the start time; callers check tracing_enabled() first.
SpanGuard open_recording_span(SpanName name, std::uint64_t trace_id, std::uint64_t parent_span_id) noexcept;

// Opens a span when recording is on; nothing (and no id taken) when it is off.
inline std::optional<SpanGuard> open_span(SpanName name, std::uint64_t trace_id = 0,
                                          std::uint64_t parent_span_id = 0) {
  if (!tracing_enabled()) return std::nullopt;
  return open_recording_span(std::move(name), trace_id, parent_span_id);
}

// The same with one task key.
inline std::optional<SpanGuard> span_with_key(SpanName name, std::uint64_t trace_id,
                                              std::uint64_t parent_span_id, const TaskKey& key) {
  if (!tracing_enabled()) return std::nullopt;
  std::optional<SpanGuard> guard = open_recording_span(std::move(name), trace_id, parent_span_id);
  guard->add_key(key);
  return guard;
}

// Attributes of one compression or decompression step: the two sizes in
// decimal, then compressed/uncompressed and uncompressed/compressed with six
// decimals (0 when the divisor is 0).
std::vector<std::pair<std::string, std::string>> byte_metadata(std::uint64_t uncompressed_bytes,
                                                               std::uint64_t compressed_bytes);

}  // namespace zelkor::core
