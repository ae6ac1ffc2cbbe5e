#include "scheduler/process/scheduler_thread.hpp"

#include <exception>
#include <fmt/format.h>
#include <utility>

#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/race.hpp"
#include "runtime/role_logs.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/dashboard/dashboard_router.hpp"
#include "scheduler/dashboard/server.hpp"
#include "scheduler/observability/routes.hpp"
#include "scheduler/process/pinning.hpp"
#include "scheduler/server/scheduler.hpp"
#include "scheduler/server/server_settings.hpp"

namespace zelkor::scheduler::process {

void DashboardAddress::publish(std::optional<std::string> address) {
  {
    std::lock_guard lock(mutex_);
    if (ready_ && address_) return;
    ready_ = true;
    address_ = std::move(address);
  }
  published_.notify_all();
}

std::optional<std::string> DashboardAddress::wait() {
  std::unique_lock lock(mutex_);
  published_.wait(lock, [&] { return ready_; });
  return address_;
}

namespace {

// The dashboard with the report routes, on the first candidate address that
// binds; nothing when none does. Its report routes ask the handler already
// running behind `requests`.
runtime::Async<std::unique_ptr<scheduler::dashboard::DashboardServer>> start_dashboard(
    const SchedulerThreadInputs& in, Scheduler& server, const observability::RequestSender& requests,
    const core::LogCaptureLayer& capture, std::chrono::nanoseconds request_timeout) {
  namespace obs = scheduler::observability;
  std::vector<std::string> candidates{in.dashboard_settings.address};
  if (in.dashboard_settings.defaulted) candidates.emplace_back("127.0.0.1:0");
  for (const auto& candidate : candidates) {
    auto api_state = std::make_shared<const obs::ObservabilityState>(
        obs::ObservabilityState{requests, in.versions ? in.versions : std::make_shared<const obs::Versions>()});
    auto metrics_state = std::make_shared<const obs::ObservabilityState>(
        obs::ObservabilityState{requests, std::make_shared<const obs::Versions>()});
    // The dashboard's span views need recording on; the capacity is the
    // program's last enable_tracing, else ZELKOR_TRACING_CAPACITY, read anew
    // at each attempt.
    core::enable_tracing(core::tracing_capacity_for_start());
    auto updates = scheduler::dashboard::UpdateSender(
        runtime::broadcast<scheduler::dashboard::DashboardUpdate>(scheduler::dashboard::kUpdateChannelCapacity));
    auto router = std::make_shared<const http::Router>(
        scheduler::dashboard::build_router(updates, obs::router(std::move(api_state)),
                                           obs::metrics_router(std::move(metrics_state)), server.last_active()));
    scheduler::dashboard::DashboardServerSettings settings;
    settings.request_timeout = request_timeout;
    settings.log_capture = std::make_shared<const core::LogCaptureLayer>(capture);
    auto started = co_await scheduler::dashboard::DashboardServer::start(candidate, std::move(router), settings);
    if (!started) {
      ZLOG_WARN("zelkor::scheduler", "Failed to start dashboard on {}: {}", candidate, started.error().message);
      continue;
    }
    auto cloud = std::make_shared<scheduler::dashboard::CloudCell>();
    server.start_cloud_detection(cloud);
    server.start_dashboard_updates(scheduler::dashboard::kUpdatePeriod, std::move(updates), std::move(cloud));
    in.dashboard->publish("http://" + (*started)->address());
    co_return std::move(*started);
  }
  in.dashboard->publish(std::nullopt);
  co_return nullptr;
}

runtime::Async<void> shutdown_signal(runtime::OneshotReceiver<Kick>& shutdown) { co_await shutdown.recv(); }

runtime::Async<void> scheduler_main(SchedulerThreadInputs& in, core::LogEntryReceiver captured,
                                    const core::LogCaptureLayer& capture) {
  auto [requests, requests_rx] = observability::request_channel();
  const ServerSettings settings = ServerSettings::from_env();
  auto bind = Scheduler::bind_with_expander(in.transport, in.bind_address, in.expander, settings);
  auto bound = co_await std::move(bind);
  if (!bound) {
    const std::string error = bound.error().debug_text();
    ZLOG_ERROR("zelkor::scheduler", "Failed to bind scheduler: {}", error);
    in.dashboard->publish(std::nullopt);
    in.report.send(error);
    co_return;
  }
  std::unique_ptr<Scheduler> server = std::move(*bound);
  // Captured lines are collected and reports answered whether or not a
  // dashboard comes up: the buffer is what a later query reads.
  server->start_log_drain(std::move(captured));
  server->start_observability_handler(std::move(requests_rx));
  std::optional<std::string> ws_address;
  if (in.ws_listen_address) {
    auto listening = co_await server->connections()->listen_also(in.ws_transport, *in.ws_listen_address);
    if (!listening) {
      in.dashboard->publish(std::nullopt);
      in.report.send(fmt::format("ws_listen_address {}: {}", core::quote_text(*in.ws_listen_address),
                                 listening.error().debug_text()));
      co_return;
    }
    ws_address = std::move(*listening);
  }
  in.report.send(SchedulerStartInfo{server->address(), std::move(ws_address), server->last_active()});
  std::unique_ptr<scheduler::dashboard::DashboardServer> dashboard;
  if (in.dashboard_settings.on) {
    dashboard = co_await start_dashboard(in, *server, requests, capture, settings.accept.handshake_timeout);
  } else {
    in.dashboard->publish(std::nullopt);
  }
  // Until the shutdown signal, or a fatal error of the scheduler (a state
  // that failed its validation), which ends the thread as the signal would.
  std::vector<runtime::Async<void>> ends;
  ends.push_back(shutdown_signal(in.shutdown));
  ends.push_back(server->wait_fatal_failure());
  co_await runtime::race(std::move(ends));
  // The dashboard's handlers go before the scheduler they ask.
  dashboard.reset();
  server->shutdown();
}

}  // namespace

void run_scheduler_thread(SchedulerThreadInputs in) noexcept {
  const ThreadStartSettings start = ThreadStartSettings::from_env();
  pin_event_loop_thread(start.scheduler_core);
  try {
    auto [capture, captured] = core::LogCaptureLayer::make(core::LogSourceScheduler{});
    runtime::install_role_log_hook(capture);
    {
      runtime::EventLoop loop;
      loop.block_on(scheduler_main(in, std::move(captured), capture));
      // Destroying the loop ends every task still on it.
    }
    runtime::remove_role_log_hook();
  } catch (...) {
    ZLOG_ERROR("zelkor::scheduler", "Scheduler thread failed: {}", runtime::detail::describe_current_exception());
  }
  // A report never sent tells the constructor that the thread died.
}

}  // namespace zelkor::scheduler::process
