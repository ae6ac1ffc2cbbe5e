/*
 * Samples cumulative totals on every tick, turns their growth since the tick before into rates and
 * sends the resulting record to the scheduler. start must finish before the first tick, because it
 * sets the totals and the time that the first differences run against. The I/O lists travel by
 * move into a blocking job and come back with its readings, so start and tick must not overlap.
 * Within a tick the memory sample goes through the stepper before the state is read, and the trim
 * decision then uses the figures gathered for the record.
 */
#include "worker/heartbeat/heartbeat_loop.hpp"

#include <utility>

#include <fmt/format.h>

#include "comm/data_frame.hpp"
#include "comm/framing/stream_io.hpp"
#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "core/observe/perf_counters.hpp"
#include "core/wire/messages/scheduler_message.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/interval.hpp"
#include "worker/base/state_step.hpp"
#include "worker/heartbeat/metrics.hpp"
#include "worker/heartbeat/refresh.hpp"
#include "worker/heartbeat/state_reads.hpp"

namespace zelkor::worker::heartbeat {

namespace {

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Runs the blocking refresh; nothing when the job failed.
runtime::Async<std::optional<Refreshed>> refresh_off_loop(SystemIoLists lists) {
  // The lambda is mutable so that the captured lists can be moved on into refresh_system; a const
  // capture would be copied instead.
  auto job = runtime::run_blocking([lists = std::move(lists)]() mutable { return refresh_system(std::move(lists)); });
  auto done = co_await std::move(job);
  // The lists were moved into the job and do not come back on this path, so the caller has to
  // build new ones.
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

}  // namespace

// Members are initialised in the order of their declaration. in_ comes first, and the policy and
// the lists read from it because inputs has been moved from by then.
Heartbeat::Heartbeat(HeartbeatInputs inputs)
    : in_(std::move(inputs)), trim_policy_(in_.trim_settings), lists_(in_.system_root) {}

// Joins the machine totals handed in with counters that this process keeps itself. Relaxed loads
// are enough: each counter is read on its own, and growth missed in one tick shows up in the next.
SystemTotals Heartbeat::system_totals(std::uint64_t net_sent, std::uint64_t net_received, std::uint64_t disk_written,
                                      std::uint64_t disk_read) const {
  constexpr auto relaxed = std::memory_order_relaxed;
  return SystemTotals{.net_sent = net_sent,
                      .net_received = net_received,
                      .disk_written = disk_written,
                      .disk_read = disk_read,
                      .framed_written = comm::framing::STREAM_BYTES_WRITTEN.load(relaxed),
                      .framed_read = comm::framing::STREAM_BYTES_READ.load(relaxed),
                      .gil_wait_ns = core::worker_perf().exec_acquire_gil.total_ns.load(relaxed)};
}

runtime::Async<void> Heartbeat::start() {
  auto refreshed = co_await refresh_off_loop(std::move(lists_));
  if (refreshed) {
    lists_ = std::move(refreshed->lists);
    previous_system_ = system_totals(refreshed->net_sent, refreshed->net_received, refreshed->disk_written,
                                     refreshed->disk_read);
  } else {
    lists_ = SystemIoLists(in_.system_root);
    previous_system_ = system_totals(0, 0, 0, 0);
  }
  {
    // The three state totals are read under one hold of the lock, so they belong to the same
    // moment.
    auto state = co_await in_.stepper.state.lock();
    previous_worker_ = WorkerTotals{
        .bytes_sent = in_.shared_metrics->bytes_sent.load(std::memory_order_relaxed),
        .bytes_received = state->view().recv_bytes(),
        .spill_bytes = state->view().spill_bytes(),
        .unspill_bytes = state->view().unspill_bytes(),
    };
  }
  previous_time_ = in_.clock();
}

runtime::Async<bool> Heartbeat::tick() {
  const core::ProcessSample process = sampler_.sample();

  std::optional<CgroupReading> cgroup;
  std::optional<malloc_trim::AllocatorStats> allocator;
  // Starting from the old totals lets a failed refresh leave the network and disk figures
  // unchanged.
  SystemTotals now_system = previous_system_;
  if (auto refreshed = co_await refresh_off_loop(std::move(lists_))) {
    lists_ = std::move(refreshed->lists);
    now_system = system_totals(refreshed->net_sent, refreshed->net_received, refreshed->disk_written,
                               refreshed->disk_read);
    cgroup = refreshed->cgroup;
    allocator = refreshed->allocator;
  } else {
    // Machine totals as before, so this tick's network and disk rates are 0.
    lists_ = SystemIoLists(in_.system_root);
    // Only the three process counters are taken from this. If its zeros became the new baseline,
    // the next successful refresh would count the machine's whole totals as the traffic of one
    // tick.
    const SystemTotals fresh = system_totals(0, 0, 0, 0);
    now_system.framed_written = fresh.framed_written;
    now_system.framed_read = fresh.framed_read;
    now_system.gil_wait_ns = fresh.gil_wait_ns;
  }

  // Taken after the refresh, close to when the totals were read, so a slow refresh lengthens the
  // interval its bytes are divided by.
  const Clock::time_point now = in_.clock();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous_time_);
  const SystemRates system = system_rates(previous_system_, now_system, elapsed, in_.nthreads);
  // The baselines move forward only after the rates are worked out; earlier, each difference would
  // be 0.
  previous_system_ = now_system;
  previous_time_ = now;

  core::WorkerMetrics m;
  m.timestamp_ns = core::now_ns();
  m.cpu_percent = process.cpu_percent;
  m.memory_bytes = process.memory_bytes;
  m.exec_call_ns = core::worker_perf().exec_call.total_ns.load(std::memory_order_relaxed);
  // Has to come before the worker rates below, which take bytes_sent from m and not from the
  // shared counter again. The sent total in the record and the baseline for the next tick are thus
  // the same number.
  fill_from_io_metrics(m, *in_.shared_metrics, comm::inbound_in_flight_bytes.load(std::memory_order_relaxed));
  fill_allocator(m, allocator);

  // A fatal state stops the worker through the step; the heartbeat still
  // goes out. Built apart from the co_await (g++ 12 destroys its
  // temporaries twice).
  auto step = state_step(
      in_.stepper, core::worker::inputs::MemorySample{.process_memory_bytes = process.memory_bytes, .cgroup = cgroup});
  auto stepped = co_await std::move(step);
  // Also false when the step gave no result, so the trim policy then sees no pressure.
  const bool pressure = stepped && stepped->kick_io;

  WorkerRates worker;
  bool idle = false;
  bool io_active = false;
  std::optional<std::uint64_t> cgroup_max;
  std::optional<std::uint64_t> memory_limit;
  {
    // Nothing is awaited while the lock is held. What the later steps need is copied into the
    // locals declared above, as the view must not be used after the lock is gone.
    auto state = co_await in_.stepper.state.lock();
    const core::worker::WorkerStateView view = state->view();
    memory_limit = view.memory_limit();
    idle = is_idle(view);
    io_active = io_in_flight(view);
    const WorkerTotals now_worker{.bytes_sent = m.bytes_sent,
                                  .bytes_received = view.recv_bytes(),
                                  .spill_bytes = view.spill_bytes(),
                                  .unspill_bytes = view.unspill_bytes()};
    worker = worker_rates(previous_worker_, now_worker, elapsed);
    previous_worker_ = now_worker;
    fill_from_state(m, view);
    // A limit of 0 counts as no limit, which also keeps the percentage in the log line from
    // dividing by zero.
    if (view.cgroup_memory_max() && *view.cgroup_memory_max() != 0) cgroup_max = view.cgroup_memory_max();
  }
  fill_rates(m, system, worker);

  // Needs m filled in by now: the resident, managed, inbound and allocator figures all come from
  // it. A worker without a memory limit is passed as 0.
  const auto decision = trim_policy_.decide(
      malloc_trim::TickFacts{.pressure = pressure,
                             .idle = idle,
                             .io_active = io_active,
                             .inbound_in_flight_bytes = m.inbound_in_flight_bytes,
                             .rss_bytes = m.memory_bytes,
                             .managed_bytes = m.managed_memory_bytes,
                             .allocated_bytes = m.allocator_allocated_bytes,
                             .free_bytes = m.allocator_free_bytes,
                             .mmap_bytes = m.allocator_mmap_bytes,
                             .memory_limit = memory_limit.value_or(0)},
      now);
  if (decision.collect_garbage) malloc_trim::start_garbage_collection(in_.collector, *decision.collect_garbage);
  // Values the worker let go of stay alive until the interpreter takes
  // back their references; an idle worker runs no Python that would.
  if (in_.collector && in_.collector->releases_pending()) {
    // Reached whether or not the policy asked for a trim, so decision.trim is handed on as it is,
    // empty included.
    malloc_trim::release_then_trim(in_.collector, decision.trim);
  } else if (decision.trim) {
    malloc_trim::maybe_trim(*decision.trim);
  }

  if (cgroup_max) {
    // Megabytes are 10^6 bytes: 6e9 nonreclaimable bytes under a limit of 8e9 print as 6000MB,
    // 8000MB and 75.0%.
    ZLOG_DEBUG("memory", "cgroup: current={:.0f}MB nonreclaim={:.0f}MB max={:.0f}MB ({:.1f}%) | rss={:.0f}MB managed={:.0f}MB",
               mb(m.cgroup_current_bytes), mb(m.cgroup_nonreclaimable_bytes), mb(*cgroup_max),
               static_cast<double>(m.cgroup_nonreclaimable_bytes) * 100.0 / static_cast<double>(*cgroup_max),
               mb(m.memory_bytes), mb(m.managed_memory_bytes));
  }

  // Moves m away, so whatever reads the record has to stand above this line.
  core::SchedulerMessage heartbeat(core::to_scheduler::Heartbeat{.worker = in_.address, .metrics = std::move(m)});
  co_return in_.outbound_tx.send_now(OutboundMessage(std::move(heartbeat)));
}

runtime::Async<void> heartbeat_loop(HeartbeatInputs inputs) {
  runtime::Interval interval(std::chrono::seconds(1), runtime::MissedTick::Burst);
  Heartbeat heartbeat(std::move(inputs));
  // Without these baselines the first tick would divide whole cumulative totals by the time since
  // the clock's epoch.
  co_await heartbeat.start();
  while (co_await heartbeat.tick()) co_await interval.tick();
}

}  // namespace zelkor::worker::heartbeat
