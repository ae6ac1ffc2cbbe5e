#pragma once
// FatalStop: the scheduler's stop on a fatal internal error, a state that
// fails its validation. The first failure is kept and logged; the inbound
// handler applies nothing after it, and the scheduler thread, which waits on
// it beside its shutdown signal, ends. Loop thread only.

#include <exception>
#include <optional>
#include <string>

#include "runtime/async.hpp"
#include "runtime/notifier.hpp"

namespace zelkor::scheduler {

class FatalStop {
 public:
  // Keeps the first text, logs it at error level and wakes every waiter;
  // later failures change nothing.
  void fail(std::string text);
  bool failed() const noexcept { return text_.has_value(); }
  const std::optional<std::string>& text() const noexcept { return text_; }
  // Completes once fail has been called (at once when it has been).
  runtime::Async<void> wait();
  // For the scheduler's task set: a failed validation stops the scheduler;
  // any other failure of a task is logged, as for any task.
  void take_task_failure(std::exception_ptr e);

 private:
  std::optional<std::string> text_;
  runtime::Notifier stopped_;
};

}  // namespace zelkor::scheduler
