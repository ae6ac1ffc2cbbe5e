/*
 * Turns the first SIGTERM into a dump followed by the process's death. sigterm_dump_loop takes a
 * disposition hold, installs the handler and waits; on the signal dump_now copies the figures,
 * build_best_effort_dump polls for the state lock, the result is written and the signal is raised
 * again. The holds of all loops in the process share one record of the earlier disposition,
 * guarded by a mutex. A hold has to be taken before its handler is installed and released after
 * the handler is gone.
 */
#include "worker/death_dump/sigterm_loop.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "comm/data_frame.hpp"
#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "runtime/event_loop.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/base/state_cell.hpp"
#include "worker/death_dump/dump_writer.hpp"

namespace zelkor::worker::death_dump {

namespace asio = boost::asio;

namespace {

// Milliseconds to nanoseconds, to match steady_ns: 50 ms becomes 50,000,000.
constexpr std::uint64_t kLockWindowNs = kStateLockTimeoutMs * 1'000'000;

// The disposition kept by the first hold, and how many holds there are.
struct KeptDisposition {
  std::mutex mutex;
  std::size_t holds = 0;
  // Stays false when the disposition could not be read; the last release then writes nothing back.
  bool kept = false;
  struct sigaction action {};
};

KeptDisposition& kept_disposition() {
  static KeptDisposition k;
  return k;
}

runtime::Async<void> wait_forever() {
  // Leaves only by an exception out of the sleep, such as the one a cancellation raises.
  for (;;) co_await runtime::sleep_for(std::chrono::hours(24));
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

}  // namespace

SigtermDispositionHold::SigtermDispositionHold() {
  auto& k = kept_disposition();
  std::lock_guard lock(k.mutex);
  // With a null new action, sigaction only reads. Two holds count 0 to 1 (read) and 1 to 2 (no
  // read, since the first loop's handler may be in place by then); the releases count 2 to 1 and 1
  // to 0, and the last one restores.
  if (k.holds++ == 0) k.kept = ::sigaction(SIGTERM, nullptr, &k.action) == 0;
}

SigtermDispositionHold::~SigtermDispositionHold() {
  auto& k = kept_disposition();
  std::lock_guard lock(k.mutex);
  if (--k.holds == 0 && k.kept) ::sigaction(SIGTERM, &k.action, nullptr);
}

DumpSnapshot take_snapshot(std::uint64_t wall_now_ns) {
  const std::int64_t inbound = comm::inbound_in_flight_bytes.load(std::memory_order_relaxed);
  return DumpSnapshot{.allocator = std::nullopt,
                      .cgroup = std::nullopt,
                      .timestamp_ns = wall_now_ns,
                      .fresh_rss_bytes = 0,
                      .inbound_in_flight_bytes = inbound > 0 ? inbound : 0,
                      .pid = static_cast<std::uint32_t>(::getpid())};
}

DumpCounters take_counters(const WorkerIoMetrics& m) {
  DumpCounters c;
  c.send_serialize_ns = m.serialize_ns.load(std::memory_order_relaxed);
  c.send_bytes = m.bytes_sent.load(std::memory_order_relaxed);
  c.counter_bytes_received = m.bytes_received.load(std::memory_order_relaxed);
  c.send_count = m.send_count.load(std::memory_order_relaxed);
  c.send_ns = m.send_ns.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < c.gauges.size(); ++i) {
    c.gauges[i] = m.in_flight[i].load(std::memory_order_relaxed);
    // Summed from the copies rather than read again, so the total agrees with the listed gauges
    // even while the live ones change: 2, 0 and 3 give 5.
    c.gauge_sum += c.gauges[i];
  }
  return c;
}

runtime::Async<boost::json::value> build_best_effort_dump(std::string_view address, WorkerStateCell& state,
                                                          const DumpSnapshot& snapshot,
                                                          const DumpCounters& counters) {
  const std::uint64_t start = core::steady_ns();
  auto waited = [start] {
    const std::uint64_t now = core::steady_ns();
    return now > start ? now - start : 0;
  };
  for (;;) {
    // The dump is built while the guard is held, so the state cannot change under it. The try
    // precedes the time check, which guarantees at least one attempt.
    if (auto guard = state.try_lock()) co_return build_locked_dump(**guard, snapshot, counters, waited());
    if (waited() >= kLockWindowNs) break;
    try {
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    } catch (const boost::system::system_error& e) {
      // Other errors pass through. The handler tries the lock once more without waiting, as a
      // coroutine cannot suspend inside a catch block.
      if (!is_cancellation(e)) throw;
      // The worker is stopping around us; the signal still gets its dump.
      if (auto guard = state.try_lock()) co_return build_locked_dump(**guard, snapshot, counters, waited());
      break;
    }
  }
  co_return build_minimal_dump(address, snapshot, counters, waited());
}

runtime::Async<void> dump_now(std::string_view address, WorkerStateCell& state, const WorkerIoMetrics& metrics) {
  // Both copies are taken before the wait for the lock, so the figures describe the moment of the
  // signal and not up to 50 ms later.
  const DumpSnapshot snapshot = take_snapshot(core::wall_clock_now_ns());
  const DumpCounters counters = take_counters(metrics);
  auto dump = co_await build_best_effort_dump(address, state, snapshot, counters);
  write_dump(std::move(dump));
}

runtime::Async<void> sigterm_dump_loop(bool enabled, core::WorkerAddress address,
                                       std::shared_ptr<WorkerStateCell> state,
                                       std::shared_ptr<const WorkerIoMetrics> metrics) {
  // Waiting here, ahead of the hold, is what keeps a disabled loop from touching SIGTERM. The
  // parameters are taken by value, so the coroutine owns its address and shared pointers for as
  // long as it is suspended.
  if (!enabled) co_await wait_forever();
  // Declared first, so the handler below is removed before the kept
  // disposition is put back.
  SigtermDispositionHold hold;
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    ZLOG_WARN("lifecycle", "failed to install SIGTERM death dump handler: {}", ec.message());
    // Waits instead of returning, because a finished loop would end the race it takes part in.
    co_await wait_forever();
  }
  // A cancellation throws here: no dump is written, and unwinding removes the handler and then
  // releases the hold.
  co_await signals.async_wait(asio::use_awaitable);
  // From here the process ends: later SIGTERMs are absorbed by the still
  // installed handler until the re-raise.
  co_await dump_now(address.view(), *state, *metrics);
  reraise_sigterm();
}

}  // namespace zelkor::worker::death_dump
