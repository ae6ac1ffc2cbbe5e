#pragma once
// The live-update producer: builds one DashboardUpdate from the scheduler
// state and the process's counters, keeping the cursors and snapshots that
// make each update carry only what is new since the previous one. Runs on
// the scheduler thread; the build never waits.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "comm/cloud/cloud_info.hpp"
#include "core/observe/process_metrics.hpp"
#include "core/observe/tracing.hpp"
#include "core/scheduler/state_view.hpp"
#include "runtime/async.hpp"
#include "runtime/broadcast.hpp"
#include "scheduler/dashboard/update.hpp"
#include "scheduler/summary/summary_readings.hpp"

namespace zelkor::scheduler::dashboard {

// Updates held for the sessions; a session further behind loses the oldest.
inline constexpr std::size_t kUpdateChannelCapacity = 64;
inline constexpr auto kUpdatePeriod = std::chrono::milliseconds(100);

using UpdateSender = runtime::BroadcastSender<DashboardUpdate>;
using UpdateReceiver = runtime::BroadcastReceiver<DashboardUpdate>;

// Written once by the cloud detection, emptied by the producer when it
// adopts the value. Scheduler thread only.
using CloudCell = std::optional<comm::cloud::CloudInfo>;

// Rows kept from what piled up since the previous update; the rest is
// dropped unreported.
inline constexpr std::size_t kMaxTaskStreamRows = 1000;
inline constexpr std::uint64_t kMaxSpansPerStream = 10'000;
inline constexpr std::size_t kHistoryCapacity = 3000;

// What one build reads besides the state and the span ring.
struct ProducerReadings {
  core::ProcessSample sample;
  BusyTotals busy;
  // now_ns at which the peer flush in progress began; 0 when none is.
  std::uint64_t sender_flush_started_ns = 0;
  std::uint64_t tasks_completed = 0;
};

ProducerReadings read_producer_readings(core::ProcessSampler& sampler);

class UpdateProducer {
 public:
  // Takes the task stream and the activity buckets out of the state.
  DashboardUpdate build(core::scheduler::SchedulerState& owner, const ProducerReadings& readings,
                        const core::SpanRecorder& spans, CloudCell& cloud);

  std::size_t history_size() const noexcept { return history_.size(); }

 private:
  struct CounterSnapshot {
    BusyTotals busy;
    std::uint64_t sender = 0;  // finished periods plus the one in progress
  };

  std::optional<comm::cloud::CloudInfo> cloud_;
  std::uint64_t scheduler_span_cursor_ = 0;
  std::uint64_t client_span_cursor_ = 0;
  std::uint64_t previous_sample_ns_ = 0;
  CounterSnapshot snapshot_;
  std::deque<SchedulerTimeseriesPoint> history_;
};

// Every 100 ms while a browser is subscribed: one update built and sent.
// Runs until cancelled with the scheduler's tasks.
runtime::Async<void> run_dashboard_updates(std::chrono::milliseconds period, UpdateSender sender,
                                           std::shared_ptr<core::scheduler::SchedulerState> state,
                                           std::shared_ptr<CloudCell> cloud);

}  // namespace zelkor::scheduler::dashboard
