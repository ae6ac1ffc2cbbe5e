#include "worker/execution/executor.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <optional>

#include "core/observe/log.hpp"
#include "core/observe/log_hooks.hpp"
#include "core/observe/perf_counters.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/spin_wait.hpp"
#include "worker/base/os_error.hpp"

namespace zelkor::worker {

namespace {

using runtime::detail::describe_current_exception;

ExecuteOutcome run_one(const ExecuteFn& execute, const ExecuteTask& task) {
  try {
    return execute.execute(task.run_spec.span(), task.inputs, task.trace_id, task.parent_span_id, task.key);
  } catch (...) {
    std::string text = describe_current_exception();
    ZLOG_ERROR("execution", "execution callback failed for {}: {}", task.key.view(), text);
    return Erred{.exception = {}, .traceback = "execution callback failed: " + text};
  }
}

// Runs the task and drops it; the result is the caller's to hand over.
ExecuteResult run_task(const ExecuteFn& execute, std::optional<ExecuteTask>& task) {
  const auto start = std::chrono::steady_clock::now();
  ExecuteOutcome outcome = run_one(execute, *task);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ns = elapsed.count() > 0
                      ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())
                      : 0;
  core::worker_perf().task_execute.add(ns);
  ExecuteResult result{.outcome = std::move(outcome),
                       .key = std::move(task->key),
                       .trace_id = task->trace_id,
                       .parent_span_id = task->parent_span_id,
                       .dispatch_id = task->dispatch_id};
  // Input values may hold interpreter objects; their references release
  // themselves under the interpreter's lock. Inputs go before the payload.
  task->inputs = {};
  task.reset();
  return result;
}

struct ThreadArgs {
  TaskReceiver tasks;
  std::shared_ptr<const ExecuteFn> execute;
  ResultSender results;
  std::function<void()> on_failure;
  // The starting role's log hook: lines of tasks reach the worker's capture.
  std::shared_ptr<const core::LogHook> log_hook;
};

void* thread_main(void* raw) {
  std::unique_ptr<ThreadArgs> args(static_cast<ThreadArgs*>(raw));
  if (args->log_hook) core::set_thread_log_hook(*args->log_hook);
  try {
    executor_loop(std::move(args->tasks), std::move(args->execute), std::move(args->results));
  } catch (...) {
    ZLOG_ERROR("lifecycle", "executor thread failed: {}", describe_current_exception());
    if (args->on_failure) {
      try {
        args->on_failure();
      } catch (...) {
      }
    }
  }
  return nullptr;
}

}  // namespace

void executor_loop(TaskReceiver tasks, std::shared_ptr<const ExecuteFn> execute, ResultSender results) {
  // The next task often follows the last result closely (a round trip, a
  // chain): look for it for a while before sleeping. Of the threads sharing
  // the queue only one looks at a time; the others sleep at once.
  runtime::OneSpinnerGate<TaskReceiver> gate(tasks, runtime::machine_gate());
  runtime::SpinThenPark idle(runtime::spin_settings(), gate);
  for (;;) {
    std::optional<ExecuteTask> task;
    idle.wait([&] { return (task = tasks.try_recv()).has_value(); }, [&] { task = tasks.recv(); });
    if (!task) break;
    // What the run reaches, behind one reference: a callable that small is
    // kept inside the std::function instead of on the heap.
    struct Run {
      TaskReceiver& tasks;
      const ExecuteFn& execute;
      ResultSender& results;
      std::optional<ExecuteTask>& task;
      std::optional<ExecuteResult> last;
    } run{tasks, *execute, results, task, std::nullopt};
    execute->hold_during([&run] {
      // Tasks that queued up meanwhile run without giving up what the
      // callback holds; it is given back once the queue is empty.
      for (;;) {
        ExecuteResult result = run_task(run.execute, run.task);
        run.task = run.tasks.try_recv();
        if (!run.task) {
          run.last.emplace(std::move(result));
          return;
        }
        // A closed result queue drops the result; the thread keeps serving tasks.
        (void)run.results.send_now(std::move(result));
      }
    });
    // The last result goes once the callback has let go, so that a thread
    // it wakes does not wait for the interpreter lock held here.
    if (run.last) (void)results.send_now(std::move(*run.last));
  }
}

core::Result<void> spawn_executor_thread(TaskReceiver tasks, std::shared_ptr<const ExecuteFn> execute,
                                         ResultSender results, std::function<void()> on_failure) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) {
    return core::fail("failed to spawn thread: " + os_error_debug(err));
  }
  pthread_attr_setstacksize(&attr, kExecutorStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto args = std::make_unique<ThreadArgs>(
      ThreadArgs{std::move(tasks), std::move(execute), std::move(results), std::move(on_failure),
                 core::current_thread_log_hook()});
  pthread_t thread;
  int err = pthread_create(&thread, &attr, &thread_main, args.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return core::fail("failed to spawn thread: " + os_error_debug(err));
  args.release();
  return {};
}

}  // namespace zelkor::worker
