#pragma once
// Executor threads: plain operating-system threads outside the worker's event
// loop, each taking one ExecuteTask at a time from the worker's shared task
// queue, calling the execution callback and handing an ExecuteResult to the
// worker's result queue. They never touch the worker state.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/blocking_queue.hpp"
#include "core/base/collections.hpp"
#include "core/base/error.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/base/types.hpp"
#include "core/wire/data_value.hpp"
#include "runtime/queue.hpp"
#include "worker/base/callbacks.hpp"

namespace zelkor::worker {

// One task for an executor thread; the queue owns it until a thread takes it.
struct ExecuteTask {
  TaskKey key{};
  core::SharedBytes run_spec{};
  core::TextMap<DataValue> inputs{};
  std::uint64_t trace_id = 0;
  std::uint64_t parent_span_id = 0;
  // Returned unchanged, so the result of a superseded dispatch is recognised.
  std::uint64_t dispatch_id = 0;
};

struct ExecuteResult {
  ExecuteOutcome outcome;
  TaskKey key;
  std::uint64_t trace_id = 0;
  std::uint64_t parent_span_id = 0;
  std::uint64_t dispatch_id = 0;
};

// Many senders (the worker), many blocking receivers (one per thread).
using TaskSender = core::BlockingSender<ExecuteTask>;
using TaskReceiver = core::BlockingReceiver<ExecuteTask>;
// Many senders (one per thread), one receiver awaited on the event loop.
using ResultSender = runtime::Sender<ExecuteResult>;
using ResultReceiver = runtime::Receiver<ExecuteResult>;

// Executor threads are started with stacks of this size.
inline constexpr std::size_t kExecutorStackBytes = std::size_t{2} << 20;

// The body of one executor thread: runs tasks until the task queue is closed
// and drained. A closed result queue does not end it (results are dropped).
// A callback that throws, against its contract, has its task reported as
// Erred with the exception's text as traceback.
void executor_loop(TaskReceiver tasks, std::shared_ptr<const ExecuteFn> execute, ResultSender results);

// Starts one detached executor thread running executor_loop. Should the
// thread body fail anyway, the failure is logged and `on_failure` is called
// on that thread (the worker uses it to stop). The error is the system's
// refusal to create the thread: "failed to spawn thread: ...".
core::Result<void> spawn_executor_thread(TaskReceiver tasks, std::shared_ptr<const ExecuteFn> execute,
                                         ResultSender results, std::function<void()> on_failure);

}  // namespace zelkor::worker
