#pragma once
// Scheduler: the scheduler server object, built once on the scheduler
// thread by bind_with_expander and held by that thread's main routine while
// the scheduler runs. It creates the state machine from the settings it is
// given and wires it to the connection server (inbound chunks), the
// outbound senders, the send-failure handler and the one-second tick, all
// running as tasks of the scheduler's task set on the calling loop.
//
// Only the shared counters (the accessors below) are read from other
// threads; everything else belongs to the scheduler thread. shutdown (also
// run by the destructor) ends every task the scheduler started and closes
// every connection, so that nothing of it is left running on the loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "comm/comm.hpp"
#include "comm/server/connection_manager.hpp"
#include "core/observe/log_capture.hpp"
#include "core/scheduler/shared_handles.hpp"
#include "scheduler/dashboard/producer.hpp"
#include "scheduler/inbound/expander.hpp"
#include "scheduler/observability/requests.hpp"
#include "scheduler/inbound/inbound_parts.hpp"
#include "scheduler/server/server_settings.hpp"

namespace zelkor::scheduler {

class Scheduler {
 public:
  // Listens on `address` through `transport` and starts accepting, with the
  // failure handler and the tick running. Without an expander, expression
  // submissions are refused. The listen failure is the only error; nothing
  // is left running then.
  static Async<comm::CommResult<std::unique_ptr<Scheduler>>> bind_with_expander(
      std::shared_ptr<comm::Transport> transport, std::string address, std::shared_ptr<const Expander> expander,
      ServerSettings settings = ServerSettings::from_env());

  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Ends every task of the scheduler and closes every connection; the
  // connection server accepts no more. Idempotent.
  void shutdown();

  // A fatal internal error (the state failed its validation) stops the
  // scheduler: nothing more is applied, and its owner is to shut it down.
  // The error's text once it has happened.
  const std::optional<std::string>& fatal_failure() const noexcept;
  // Completes once a fatal error has happened; never otherwise. The
  // FatalStop outlives the call only while the scheduler does.
  Async<void> wait_fatal_failure() const;

  // Moves the scheduler thread's captured log records into the state's log
  // buffer every 10 ms, until shutdown.
  void start_log_drain(core::LogEntryReceiver captured);

  // Answers report requests on the scheduler thread until every sender of
  // the channel is gone or the scheduler shuts down.
  void start_observability_handler(observability::RequestReceiver requests);

  // Builds and broadcasts the dashboard's live updates every `period` while
  // a browser listens, until shutdown.
  void start_dashboard_updates(std::chrono::milliseconds period, dashboard::UpdateSender updates,
                               std::shared_ptr<dashboard::CloudCell> cloud);
  // Asks the cloud metadata services once for the dashboard, unless the
  // scheduler's address is a loopback (or in-process) one.
  void start_cloud_detection(std::shared_ptr<dashboard::CloudCell> cloud);

  // The bound address (with the real port when 0 was asked for).
  const core::SharedText& address() const noexcept { return connections_->address(); }

  // Shares of the counters the state keeps for other threads.
  std::shared_ptr<std::atomic<std::uint64_t>> n_tasks() const;
  std::shared_ptr<std::atomic<std::uint64_t>> total_tasks_seen() const;
  std::shared_ptr<std::atomic<std::uint64_t>> n_workers() const;
  // The cells under their own locks: last_activity_ns (an optional monotonic
  // time) and worker_count_signal with its condition variable.
  std::shared_ptr<core::scheduler::SharedHandles> last_active() const;
  std::shared_ptr<core::scheduler::SharedHandles> worker_count_signal() const;

  // For the scheduler thread's other tasks (observability, dashboard).
  const InboundParts& parts() const noexcept { return parts_; }
  const std::shared_ptr<comm::server::ConnectionManager>& connections() const noexcept { return connections_; }

 private:
  Scheduler(InboundParts parts, std::shared_ptr<comm::server::ConnectionManager> connections);

  InboundParts parts_;
  std::shared_ptr<comm::server::ConnectionManager> connections_;
};

}  // namespace zelkor::scheduler
