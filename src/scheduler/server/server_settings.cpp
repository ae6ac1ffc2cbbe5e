/*
 * Turns environment variables into the setting structs a scheduler starts with.
 * ThreadStartSettings reads its single value directly, while ServerSettings::from_env joins
 * settings read on each call with the ProcessWide values that process_wide() caches. A cached
 * variable changed after the first call therefore has no effect on later schedulers.
 */
#include "scheduler/server/server_settings.hpp"

#include <optional>
#include <string>

#include "core/base/duration.hpp"
#include "core/base/env.hpp"

namespace zelkor::scheduler {

namespace {

// The settings every scheduler of the process shares, read when the first
// one starts.
struct ProcessWide {
  core::scheduler::SchedulerTuning tuning;
  SendSettings send;
  PeriodicSettings periodic;
  comm::server::AcceptSettings accept;
};

ProcessWide read_process_wide() {
  ProcessWide p;
  // The fallback comes from a fresh SendSettings, so the default stays defined in that struct
  // alone.
  p.send.send_timeout = core::duration_or(core::env_text("ZELKOR_WORKER_SEND_TIMEOUT"), SendSettings{}.send_timeout);
  const std::optional<std::string> transfer = core::env_text("ZELKOR_TRANSFER_TIMEOUT");
  const std::optional<std::string> stall = core::env_text("ZELKOR_STALL_TIMEOUT");
  p.periodic = PeriodicSettings::from(transfer, stall);
  p.accept = comm::server::accept_settings_from(core::env_text("ZELKOR_HANDSHAKE_TIMEOUT"),
                                                core::env_text("ZELKOR_FIRST_MESSAGE_LIMIT"));
  p.tuning = core::scheduler::SchedulerTuning::from_env();
  return p;
}

const ProcessWide& process_wide() {
  // Initialised once even if several threads arrive together; later calls return the same object.
  static const ProcessWide settings = read_process_wide();
  return settings;
}

}  // namespace

ThreadStartSettings ThreadStartSettings::from_env() {
  return ThreadStartSettings{.scheduler_core = core::env_text("ZELKOR_SCHEDULER_CORE")};
}

ServerSettings ServerSettings::from_env() {
  ServerSettings s;
  s.state = core::scheduler::SchedulerSettings::from_env();
  const ProcessWide& shared = process_wide();
  s.tuning = shared.tuning;
  s.send = shared.send;
  s.periodic = shared.periodic;
  s.accept = shared.accept;
  const std::optional<std::string> summary = core::env_text("ZELKOR_SUMMARY");
  // Read on each call, whereas the stall text behind periodic is the one the first call cached.
  const std::optional<std::string> stall = core::env_text("ZELKOR_STALL_TIMEOUT");
  s.reporting = summary::summary_settings_from(summary, stall);
  return s;
}

}  // namespace zelkor::scheduler
