/*
 * Runs a scheduler on its own thread and tells the waiting threads how the start went.
 * run_scheduler_thread sets up logging and an event loop, on which scheduler_main binds, sends its
 * report, waits for the shutdown kick and then stops the server. DashboardAddress hands an
 * optional text to the threads blocked in wait.
 */
#include "python/scheduler_thread.hpp"

#include <exception>
#include <utility>

#include "core/observe/log.hpp"
#include "python/role_logs.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/pinning.hpp"
#include "scheduler/scheduler.hpp"

namespace zelkor::python {

// An address, once published, stays; a published nothing can still give way to a later address.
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

// The inputs are taken by reference and must outlive the coroutine, as run_scheduler_thread's
// parameter does.
runtime::Async<void> scheduler_main(SchedulerThreadInputs& in) {
  auto bind = scheduler::Scheduler::bind_with_expander(in.transport, in.bind_address, nullptr);
  auto bound = co_await std::move(bind);
  if (!bound) {
    const std::string error = bound.error().debug_text();
    ZLOG_ERROR("zelkor::scheduler", "Failed to bind scheduler: {}", error);
    in.dashboard->publish(std::nullopt);
    in.report.send(error);
    co_return;
  }
  std::unique_ptr<scheduler::Scheduler> server = std::move(*bound);
  in.report.send(SchedulerStartInfo{server->address(), std::nullopt, server->last_active()});
  // The web dashboard is not part of this build.
  in.dashboard->publish(std::nullopt);
  co_await in.shutdown.recv();
  server->shutdown();
}

}  // namespace

void run_scheduler_thread(SchedulerThreadInputs in) noexcept {
  scheduler::pin_event_loop_thread();
  try {
    auto [capture, captured] = core::LogCaptureLayer::make(core::LogSourceScheduler{});
    install_role_log_hook(capture);
    {
      // The inner block ends the loop before the hook goes, so what its tasks log while ending
      // still reaches the hook.
      runtime::EventLoop loop;
      loop.block_on(scheduler_main(in));
      // Destroying the loop ends every task still on it.
    }
    remove_role_log_hook();
  } catch (...) {
    ZLOG_ERROR("zelkor::scheduler", "Scheduler thread failed: {}", runtime::detail::describe_current_exception());
  }
  // A report never sent tells the constructor that the thread died.
}

}  // namespace zelkor::python
