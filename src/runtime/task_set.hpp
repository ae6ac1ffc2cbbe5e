#pragma once
// TaskSet: the detached tasks of one owner on one loop, which the owner can
// abort one by one (through a TaskHandle) or all at once. Aborting delivers
// terminal cancellation to the wait the task is suspended in, or, when the
// task is not waiting, to its next wait; the task then unwinds and ends. An
// ended task is forgotten; aborting it does nothing.
//
// Loop thread only. A set's tasks may still be running when the set is
// destroyed: the destructor aborts them, and they end at their next turn.
//
// A task that ends with an exception other than cancellation is logged at
// error level, or handed to the set's failure handler when it has one.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "runtime/async.hpp"

namespace zelkor::runtime {

namespace detail {
struct TaskSlot;
struct TaskSetState;
}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to end; nothing for an ended task or an empty handle.
  void abort() const;
  // Whether the task has ended (true for an empty handle).
  bool finished() const noexcept;

 private:
  friend class TaskSet;
  explicit TaskHandle(std::shared_ptr<detail::TaskSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::TaskSlot> slot_;
};

class TaskSet {
 public:
  explicit TaskSet(Executor executor);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on the set's executor; it first runs once the caller
  // yields to the loop. Once the set has been aborted as a whole, the task
  // is dropped without running.
  TaskHandle spawn(Async<void> task);
  // Aborts every running task and refuses later spawns.
  void abort_all();
  // From now on a task's failure (an exception other than cancellation) goes
  // to `handler` instead of the log.
  void on_failure(std::function<void(std::exception_ptr)> handler);
  // Tasks started and not yet ended.
  std::size_t running() const noexcept;
  const Executor& executor() const noexcept { return executor_; }

 private:
  Executor executor_;
  std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace zelkor::runtime
