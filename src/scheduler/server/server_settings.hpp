#pragma once
// The settings a scheduler runs with, read from the environment by
// ServerSettings::from_env on the scheduler thread when the scheduler starts
// and handed down as values; tests build the struct they need.

#include <chrono>
#include <optional>
#include <string>

#include "comm/server/accept_loop.hpp"
#include "core/scheduler/settings.hpp"
#include "scheduler/outbound/outbound.hpp"
#include "scheduler/periodic/lease_expiry.hpp"
#include "scheduler/summary/summary_settings.hpp"

namespace zelkor::scheduler {

// What the scheduler thread reads first, when it starts and before its
// runtime and log capture exist. Apart from ServerSettings, which is read
// once the capture is installed: reading the state's settings may log
// warnings that the capture keeps.
struct ThreadStartSettings {
  // ZELKOR_SCHEDULER_CORE's text (nothing: unset or not UTF-8): the core the
  // event loop is pinned to.
  std::optional<std::string> scheduler_core;

  static ThreadStartSettings from_env();
};

struct ServerSettings {
  // The state machine's settings, read each time a scheduler starts.
  core::scheduler::SchedulerSettings state;
  // The state machine's tuning (read once per process).
  core::scheduler::SchedulerTuning tuning;
  // ZELKOR_WORKER_SEND_TIMEOUT (read once per process).
  SendSettings send;
  // Transfer-lease expiry and stall snapshots (read once per process).
  PeriodicSettings periodic;
  // The limits on a new connection: its transport handshake, then its
  // first message; ZELKOR_HANDSHAKE_TIMEOUT (read once per process, 10 s by
  // default) for each, and ZELKOR_FIRST_MESSAGE_LIMIT (bytes, 1 MiB by
  // default) for the first message's size. The dashboard gives a request as
  // long.
  comm::server::AcceptSettings accept;
  // Whether binding starts the process's reporting threads (run summary,
  // stall detector, metrics span) when they are not running yet.
  bool reporting_threads = true;
  // What those threads run with; only the first scheduler's count.
  summary::SummarySettings reporting;

  // The state's settings are read every time, the others once per process:
  // every scheduler of a process shares them.
  static ServerSettings from_env();
};

}  // namespace zelkor::scheduler
