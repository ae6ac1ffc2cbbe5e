#pragma once
// The worker's heartbeat: once per second it samples the process, the
// machine's interfaces and disks, the worker state and the shared I/O
// metrics; feeds the memory figures to the state as a driver input (which
// updates the pause state, starts ready tasks on resuming and kicks the I/O
// check under memory pressure or while paused); starts allocator trims and
// garbage collections as the trim policy says; and queues one Heartbeat for
// the scheduler. The first two heartbeats go out back to back, then one per
// second; missed seconds are made up back to back.
//
// Runs on the worker's event loop; system reads go to the blocking pool. It
// ends only when the outbound queue is closed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/types.hpp"
#include "core/observe/process_metrics.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/base/outbound.hpp"
#include "worker/base/ports.hpp"
#include "worker/heartbeat/rates.hpp"
#include "worker/heartbeat/system_io.hpp"
#include "worker/malloc_trim/jobs.hpp"
#include "worker/malloc_trim/policy.hpp"

namespace zelkor::worker::heartbeat {

using Clock = std::chrono::steady_clock;

struct HeartbeatInputs {
  // The memory figures are a state step; the other figures are read under
  // the stepper's state lock.
  Stepper stepper;
  std::shared_ptr<WorkerIoMetrics> shared_metrics;
  runtime::Sender<OutboundMessage> outbound_tx;
  core::WorkerAddress address;
  std::uint64_t nthreads = 0;
  std::shared_ptr<const malloc_trim::GarbageCollector> collector;
  // Read when the loop starts.
  malloc_trim::TrimSettings trim_settings;
  // Where /proc and /sys are found.
  std::filesystem::path system_root = "/";
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
};

class Heartbeat {
 public:
  explicit Heartbeat(HeartbeatInputs inputs);

  // Takes the first readings, against which the first tick's rates run.
  runtime::Async<void> start();
  // One heartbeat. False when the outbound queue is closed (the heartbeat
  // was dropped and the loop ends).
  runtime::Async<bool> tick();

 private:
  SystemTotals system_totals(std::uint64_t net_sent, std::uint64_t net_received, std::uint64_t disk_written,
                             std::uint64_t disk_read) const;

  HeartbeatInputs in_;
  core::ProcessSampler sampler_;
  malloc_trim::TrimPolicy trim_policy_;
  SystemIoLists lists_;
  SystemTotals previous_system_;
  WorkerTotals previous_worker_;
  Clock::time_point previous_time_;
};

// start, then tick at once and every second after.
runtime::Async<void> heartbeat_loop(HeartbeatInputs inputs);

}  // namespace zelkor::worker::heartbeat
