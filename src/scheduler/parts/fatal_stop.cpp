/*
 * Keeps the first fatal text and wakes those waiting for it; an exception from a task becomes such
 * a stop only when it is a failed state validation.
 */
#include "scheduler/parts/fatal_stop.hpp"

#include <utility>

#include "core/observe/log.hpp"
#include "core/scheduler/validation.hpp"
#include "runtime/event_loop.hpp"

namespace zelkor::scheduler {

void FatalStop::fail(std::string text) {
  if (text_) return;
  ZLOG_ERROR("zelkor::scheduler", "{}", text);
  text_ = std::move(text);
  stopped_.notify_waiters();
}

runtime::Async<void> FatalStop::wait() {
  // Registered before text_ is looked at, so no wake-up can fall between the look and the wait.
  auto registration = stopped_.register_waiter();
  if (!text_) co_await registration.wait();
}

void FatalStop::take_task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const core::scheduler::StateValidationFailed& failure) {
    fail(failure.what());
  } catch (...) {
    runtime::detail::log_task_failure(std::current_exception());
  }
}

}  // namespace zelkor::scheduler
