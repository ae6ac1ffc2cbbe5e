#pragma once
// The thread of one scheduler process: its event loop, log capture, the
// scheduler server bound on the chosen transport, the dashboard with its
// routes, the one start report to the waiting owner, and the wait for the
// shutdown signal. Needs no interpreter: the owner passes in the expander
// (the Python module's, or none).
//
// The report channel carries exactly one message; a thread that ends before
// sending it drops the sender, which the owner sees as the thread having
// died.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "comm/comm.hpp"
#include "core/base/shared_text.hpp"
#include "core/scheduler/shared_handles.hpp"
#include "runtime/queue.hpp"
#include "scheduler/inbound/expander.hpp"

namespace zelkor::scheduler::process {

// Where the dashboard of a scheduler listens, once that is known. Published
// by the scheduler thread; read (waiting) by the Python side.
class DashboardAddress {
 public:
  // "http://host:port", or nothing when there is no dashboard. An address
  // once published stays.
  void publish(std::optional<std::string> address);
  // Waits until something was published.
  std::optional<std::string> wait();

 private:
  std::mutex mutex_;
  std::condition_variable published_;
  bool ready_ = false;
  std::optional<std::string> address_;
};

struct SchedulerStartInfo {
  // The main listener's bound address (the system's port when 0 was asked).
  core::SharedText address;
  std::optional<std::string> ws_listen_address;
  // The counters, the last activity and the worker-count signal, as the
  // scheduler updates them.
  std::shared_ptr<core::scheduler::SharedHandles> shared;
};

// The start report: the running scheduler, or the bind error's text.
using SchedulerStartReport = std::variant<SchedulerStartInfo, std::string>;
using Kick = std::monostate;

struct DashboardSettings {
  bool on = false;
  // A socket address, already checked.
  std::string address;
  // No address was given: a busy default port falls back to a free one.
  bool defaulted = true;
};

struct SchedulerThreadInputs {
  runtime::OneshotSender<SchedulerStartReport> report;
  std::shared_ptr<comm::Transport> transport;
  std::string bind_address;
  std::shared_ptr<DashboardAddress> dashboard;
  // A message, or the sender dropped, stops the scheduler.
  runtime::OneshotReceiver<Kick> shutdown;
  // Package name to version, for the observability API.
  std::shared_ptr<const std::map<std::string, std::string>> versions;
  DashboardSettings dashboard_settings;
  // The WebSocket listener's transport and address, when one was asked for:
  // its peers join the same scheduler.
  std::shared_ptr<comm::Transport> ws_transport;
  std::optional<std::string> ws_listen_address;
  // Expands collection expressions; without one they are refused and the
  // client expands them itself.
  std::shared_ptr<const Expander> expander;
};

// The thread's body.
void run_scheduler_thread(SchedulerThreadInputs inputs) noexcept;

}  // namespace zelkor::scheduler::process
