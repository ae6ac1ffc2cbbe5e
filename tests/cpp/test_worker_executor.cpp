// Executor threads and the built-in callbacks.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "core/base/blocking_queue.hpp"
#include "core/observe/log_capture.hpp"
#include "core/observe/perf_counters.hpp"
#include "runtime/blocking_pool.hpp"
#include "worker/base/callbacks.hpp"
#include "worker/execution/executor.hpp"
#include "worker_fixture.hpp"

namespace zelkor::worker {
namespace {

using core::Bytes;
using core::SharedBytes;
using core::worker::test_support::LogCapture;

core::Bytes bytes_of(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

ExecuteTask task(std::string_view key, std::string_view payload, std::uint64_t dispatch = 0) {
  ExecuteTask t;
  t.key = key;
  t.run_spec = SharedBytes(bytes_of(payload));
  t.trace_id = 7;
  t.parent_span_id = 9;
  t.dispatch_id = dispatch;
  return t;
}

// Runs payload "fail" as an error, "throw" by throwing, anything else as the
// payload's text; remembers the threads it ran on.
class FakeExecutor final : public ExecuteFn {
 public:
  ExecuteOutcome execute(std::span<const std::uint8_t> run_spec, const core::TextMap<DataValue>& inputs,
                         std::uint64_t trace_id, std::uint64_t, const TaskKey& key) const override {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    std::string text(run_spec.begin(), run_spec.end());
    if (text == "throw") throw std::runtime_error("boom");
    if (text == "fail") return Erred{.exception = bytes_of("exc"), .traceback = "tb for " + key.str()};
    return Finished{.value = DataValue(bytes_of(text)), .startstops = {}, .nbytes = inputs.size(),
                    .thread_id = trace_id};
  }
  mutable std::mutex mu;
  mutable std::set<std::thread::id> threads;
};

// One task at a time, each sent only after the last result came back: the
// executor thread waits between tasks (spinning or asleep) and sees each one.
TEST(ExecutorThreads, TakeEachTaskOfAHandOffSequence) {
  auto [task_tx, task_rx] = core::make_blocking_queue<ExecuteTask>();
  auto [result_tx, result_rx] = runtime::unbounded_queue<ExecuteResult>();
  ASSERT_TRUE(spawn_executor_thread(task_rx, std::make_shared<FakeExecutor>(), result_tx, {}).has_value());
  task_rx.reset();
  result_tx.reset();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(task_tx.send(task("k" + std::to_string(i), "v", static_cast<std::uint64_t>(i))));
    std::expected<ExecuteResult, runtime::TryRecvError> result;
    const auto limit = std::chrono::steady_clock::now() + zelkor::test::kDeadline;
    while (!(result = result_rx.try_recv()) && std::chrono::steady_clock::now() < limit) {
      if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_TRUE(result.has_value()) << "task " << i;
    EXPECT_EQ(result->dispatch_id, static_cast<std::uint64_t>(i));
  }
}

TEST(ExecutorThreads, RunQueuedTasksAndReportEveryOutcomeWithItsDispatch) {
  auto [task_tx, task_rx] = core::make_blocking_queue<ExecuteTask>();
  auto [result_tx, result_rx] = runtime::unbounded_queue<ExecuteResult>();
  auto fn = std::make_shared<FakeExecutor>();
  const auto before = core::worker_perf().task_execute.count.load();
  LogCapture logs;

  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i) {
    const char* payload = i % 10 == 3 ? "fail" : (i % 10 == 7 ? "throw" : "ok");
    ExecuteTask t = task("k" + std::to_string(i), payload, 1000 + i);
    if (i == 0) t.inputs.emplace(TaskKey("dep"), DataValue(bytes_of("v")));
    task_tx.send(std::move(t));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spawn_executor_thread(task_rx, fn, result_tx, nullptr));
  task_rx.reset();
  result_tx.reset();
  // Queued tasks still run after the last sender is gone; then the threads end.
  task_tx.reset();

  int finished = 0, erred = 0, thrown = 0;
  test::run_bounded([&]() -> runtime::Async<void> {
    while (auto r = co_await result_rx.recv()) {
      const int i = std::stoi(r->key.str().substr(1));
      EXPECT_EQ(r->dispatch_id, 1000u + i);
      EXPECT_EQ(r->trace_id, 7u);
      EXPECT_EQ(r->parent_span_id, 9u);
      if (auto* f = std::get_if<Finished>(&r->outcome)) {
        ++finished;
        EXPECT_EQ(std::get<Bytes>(f->value), bytes_of("ok"));
        EXPECT_EQ(f->nbytes, i == 0 ? 1u : 0u);  // inputs reach the callback
      } else {
        const auto& e = std::get<Erred>(r->outcome);
        if (i % 10 == 7) {
          ++thrown;
          EXPECT_EQ(e.traceback, "execution callback failed: boom");
        } else {
          ++erred;
          EXPECT_EQ(e.traceback, "tb for k" + std::to_string(i));
        }
      }
    }
  }());
  // The queue closed for the receiver: every thread dropped its sender.
  EXPECT_EQ(finished, 32);
  EXPECT_EQ(erred, 4);
  EXPECT_EQ(thrown, 4);
  EXPECT_GE(core::worker_perf().task_execute.count.load() - before, static_cast<std::uint64_t>(kTasks));
}

// Reports the stack size of the thread it runs on.
class StackProbe final : public ExecuteFn {
 public:
  ExecuteOutcome execute(std::span<const std::uint8_t>, const core::TextMap<DataValue>&, std::uint64_t,
                         std::uint64_t, const TaskKey&) const override {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    return Finished{.value = DataValue(Bytes{}), .startstops = {}, .nbytes = size, .thread_id = 0};
  }
};

TEST(ExecutorThreads, HaveAtLeastTwoMebibyteStacks) {
  auto [task_tx, task_rx] = core::make_blocking_queue<ExecuteTask>();
  auto [result_tx, result_rx] = runtime::unbounded_queue<ExecuteResult>();
  ASSERT_TRUE(spawn_executor_thread(task_rx, std::make_shared<StackProbe>(), result_tx, nullptr));
  task_rx.reset();
  result_tx.reset();
  task_tx.send(task("k", ""));
  task_tx.reset();
  std::uint64_t size = 0;
  test::run_bounded([&]() -> runtime::Async<void> {
    auto r = co_await result_rx.recv();
    CO_ASSERT_TRUE(r);
    size = std::get<Finished>(r->outcome).nbytes;
  }());
  // At least the size asked for: glibc may hand a detached thread a cached,
  // larger stack left by an earlier thread (up to four times the request).
  EXPECT_GE(size, 2u * 1024 * 1024);
  EXPECT_LE(size, 4u * 2 * 1024 * 1024);
}

TEST(ExecutorThreads, KeepRunningTasksWhenNobodyTakesTheResults) {
  auto [task_tx, task_rx] = core::make_blocking_queue<ExecuteTask>();
  auto [result_tx, result_rx] = runtime::unbounded_queue<ExecuteResult>();
  result_rx.reset();
  auto fn = std::make_shared<FakeExecutor>();
  ASSERT_TRUE(spawn_executor_thread(task_rx, fn, result_tx, nullptr));
  result_tx.reset();
  for (int i = 0; i < 5; ++i) task_tx.send(task("k", "ok"));
  // The thread drains the queue; a receiver of ours sees it empty and closed.
  task_tx.reset();
  const auto deadline = std::chrono::steady_clock::now() + zelkor::test::kDeadline;
  while (!task_rx.closed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(task_rx.closed());
}

// Records, for every task, which hold it ran in; knows whether a hold is on.
class HoldingExecutor final : public ExecuteFn {
 public:
  ExecuteOutcome execute(std::span<const std::uint8_t>, const core::TextMap<DataValue>&, std::uint64_t,
                         std::uint64_t, const TaskKey&) const override {
    return Finished{.value = DataValue(Bytes{}), .startstops = {}, .nbytes = holding ? holds.load() : 0,
                    .thread_id = 0};
  }
  void hold_during(const std::function<void()>& run) const override {
    ++holds;
    holding = true;
    run();
    holding = false;
  }
  mutable std::atomic<std::uint64_t> holds{0};
  mutable std::atomic<bool> holding{false};
};

TEST(ExecutorThreads, RunQueuedTasksInOneHoldAndHandOverTheLastResultAfterIt) {
  auto [task_tx, task_rx] = core::make_blocking_queue<ExecuteTask>();
  auto [result_tx, result_rx] = runtime::unbounded_queue<ExecuteResult>();
  auto fn = std::make_shared<HoldingExecutor>();
  for (int i = 0; i < 3; ++i) task_tx.send(task("k" + std::to_string(i), ""));
  ASSERT_TRUE(spawn_executor_thread(task_rx, fn, result_tx, nullptr));
  result_tx.reset();

  bool held_at_arrival = false;
  auto hold_of_next = [&] {
    std::uint64_t hold = 0;
    test::run_bounded([&]() -> runtime::Async<void> {
      auto r = co_await result_rx.recv();
      CO_ASSERT_TRUE(r);
      held_at_arrival = fn->holding;
      hold = std::get<Finished>(r->outcome).nbytes;
    }());
    return hold;
  };
  // Tasks queued back to back share the first hold.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hold_of_next(), 1u);
  // The last result of a run comes only after the hold ended, and the
  // thread waits for the next task without it.
  EXPECT_FALSE(held_at_arrival);
  task_tx.send(task("k3", ""));
  EXPECT_EQ(hold_of_next(), 2u);
  EXPECT_FALSE(held_at_arrival);
  task_tx.reset();
  task_rx.reset();
}

TEST(DefaultCallbacks, ExecutorEchoesThePayload) {
  DefaultExecutor exec;
  for (std::string payload : {"", "abc"}) {
    auto out = exec.execute(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                          payload.size()),
                            {}, 1, 2, TaskKey("k"));
    const auto& f = std::get<Finished>(out);
    EXPECT_EQ(std::get<Bytes>(f.value), bytes_of(payload));
    EXPECT_EQ(f.nbytes, payload.size());
    EXPECT_TRUE(f.startstops.empty());
    EXPECT_EQ(f.thread_id, 0u);
  }
}

TEST(DefaultCallbacks, BytesAndArraysSurviveARoundTripAndForeignObjectsFail) {
  DefaultSerializer ser;
  DefaultDeserializer de;
  const DataValue raw(bytes_of("plain bytes"));
  auto s = ser.serialize(raw);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->header, bytes_of("plain bytes"));
  EXPECT_TRUE(s->buffers.empty());
  EXPECT_EQ(std::get<Bytes>(de.deserialize(*s)), bytes_of("plain bytes"));

  Bytes data{1, 0, 0, 0, 2, 0, 0, 0};
  const DataValue array(core::ArrayMeta::owned(SharedBytes(data), "<i4", {2}, 4));
  auto back = de.deserialize(ser.serialize(array).value());
  const auto& meta = std::get<core::ArrayMeta>(back);
  EXPECT_EQ(meta.dtype, "<i4");
  EXPECT_EQ(meta.shape, std::vector<std::uint64_t>{2});
  EXPECT_EQ(std::get<SharedBytes>(meta.data).to_bytes(), data);

  LogCapture logs;
  const DataValue object(core::PythonObject{});
  // Never an empty value a reader would take for data.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ser.serialize(object).error().message, "default_serializer cannot convert a Python value");
  }
  EXPECT_EQ(logs.messages("zelkor_worker::setup"),
            (std::vector<std::string>{"default_serializer called on Python value",
                                      "default_serializer called on Python value"}));
}

}  // namespace
}  // namespace zelkor::worker

namespace zelkor::worker {
namespace {

// Lines logged on a worker's executor threads and on the blocking pool by
// work the worker queued reach the worker's capture, not only those of its
// own loop thread.
TEST(ExecutorThreads, LinesOfExecutorAndPoolThreadsReachTheStartingRolesCapture) {
  auto [layer, captured] = core::LogCaptureLayer::make(core::LogSourceWorker{"tcp://w:1"});
  std::thread role([layer = layer] {
    layer.install();
    auto [task_tx, task_rx] = core::make_blocking_queue<ExecuteTask>();
    auto [result_tx, result_rx] = runtime::unbounded_queue<ExecuteResult>();
    ASSERT_TRUE(spawn_executor_thread(task_rx, std::make_shared<FakeExecutor>(), result_tx, nullptr));
    task_tx.send(task("k1", "throw"));
    task_tx.reset();
    task_rx.reset();
    result_tx.reset();
    test::run_bounded([&]() -> runtime::Async<void> {
      // The result comes after the line the thread logged.
      EXPECT_TRUE((co_await result_rx.recv()).has_value());
    }());
    auto logged = std::make_shared<std::promise<void>>();
    runtime::spawn_blocking([logged] {
      ZLOG_WARN("spill", "from the pool");
      logged->set_value();
    });
    logged->get_future().wait();
    core::set_thread_log_hook({});
  });
  role.join();
  std::vector<std::string> seen;
  for (const core::LogEntry& e : captured.drain()) {
    EXPECT_EQ(e.source, core::LogSource(core::LogSourceWorker{"tcp://w:1"}));
    seen.push_back(e.message);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"execution callback failed for k1: boom", "from the pool"}));
}

}  // namespace
}  // namespace zelkor::worker
