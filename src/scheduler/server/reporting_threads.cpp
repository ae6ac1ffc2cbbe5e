/*
 * Runs up to three endless loops on detached threads: one prints run summaries, one looks for
 * stalls and one records metrics spans. Each sleeps first, then takes fresh process-wide readings
 * and hands them to an object that lives on its own stack, so the loops share no state of their
 * own. A single guarded start launches them and keeps the outcome for later callers.
 */
#include "scheduler/server/reporting_threads.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/clock.hpp"
#include "core/observe/tracing.hpp"
#include "core/scheduler/perf.hpp"
#include "runtime/thread_affinity.hpp"
#include "scheduler/stall/stall_detector.hpp"
#include "scheduler/stall/stall_snapshot.hpp"
#include "scheduler/summary/listen_address.hpp"
#include "scheduler/summary/metrics_span.hpp"
#include "scheduler/summary/run_summary.hpp"
#include "scheduler/summary/summary_readings.hpp"
#include "scheduler/summary/summary_text.hpp"

namespace zelkor::scheduler {

namespace {

using summary::write_lines;

constexpr std::chrono::seconds kStallCheckPeriod{5};
constexpr std::chrono::seconds kMetricsSpanPeriod{1};

[[noreturn]] void run_summary_loop(std::chrono::nanoseconds interval) {
  // The starting readings and time are taken before the first sleep, so the first block has a
  // baseline to work from.
  RunSummary summary(read_summary_readings(), core::steady_ns());
  for (;;) {
    std::this_thread::sleep_for(interval);  // resumes after signals by itself
    write_lines(summary.block(read_summary_readings(), core::steady_ns(), published_listen_address()));
  }
}

[[noreturn]] void stall_detector_loop(std::chrono::nanoseconds timeout) {
  StallDetector detector(static_cast<std::uint64_t>(timeout.count()));
  for (;;) {
    std::this_thread::sleep_for(kStallCheckPeriod);
    const std::uint64_t now = core::wall_clock_now_ns();
    // Relaxed order is enough, since only the number is used and no other data is reached through
    // it.
    const auto age = detector.due(core::scheduler::LAST_PROGRESS_NS.load(std::memory_order_relaxed), now);
    if (!age) continue;
    // Copied out so that the lock is never held while printing.
    const std::optional<StallSnapshot> snapshot = stall_snapshot_cell().latest();
    write_lines(detector.dump(*age, now, snapshot, read_summary_readings(), published_listen_address()));
  }
}

[[noreturn]] void metrics_span_loop() {
  MetricsSpanEmitter emitter(core::wall_clock_now_ns());
  for (;;) {
    std::this_thread::sleep_for(kMetricsSpanPeriod);
    const bool recording = core::tracing_enabled();
    // The emitter is called on each pass even with recording off, but the readings are gathered
    // only when it is on.
    if (auto span = emitter.next(recording, core::wall_clock_now_ns(), recording ? read_summary_readings() : SummaryReadings{}))
      core::record_span(std::move(*span));
  }
}

// Starts `body` on a detached thread; false when no thread could be made.
template <class F>
bool start_detached(F body) {
  // The std::thread constructor reports a thread it cannot create by throwing std::system_error,
  // which becomes the false result here.
  try {
    std::thread([body = std::move(body)]() mutable {
      // Not on the core the scheduler's loop may be pinned to.
      runtime::keep_process_affinity();
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> start_reporting_threads_once(const summary::SummarySettings& s) {
  static std::once_flag once;
  static std::optional<std::string> outcome;
  std::call_once(once, [&s] {
    if (s.summary_warning) write_lines({*s.summary_warning});
    bool started = true;
    // The interval is copied into the closure because the detached thread outlives the settings
    // reference; the stall time-out below is copied for the same reason.
    if (s.interval) started = start_detached([i = *s.interval] { run_summary_loop(i); });
    // The first failed start keeps the later threads from being tried, while those already running
    // go on. If this one fails, the summary loop still runs and the outcome holds the error.
    started = started && start_detached([] { metrics_span_loop(); });
    if (s.stall_warning) write_lines({*s.stall_warning});
    if (started && s.stall_timeout) started = start_detached([t = *s.stall_timeout] { stall_detector_loop(t); });
    if (!started) outcome = "failed to spawn thread";
  });
  return outcome;
}

}  // namespace zelkor::scheduler
