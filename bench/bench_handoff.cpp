// What one hand-off through the runtime's queues costs besides the kernel's
// wake-up: a park and a wake between two tasks of one loop, and between a
// loop task and a foreign thread; and a scheduler send under its time limit
// (a send done at its first step, as every in-process send is), raced
// against a sleep or watched by the sender's deadline timer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "runtime/event_loop.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/outbound/outbound.hpp"
#include "scheduler/outbound/send_deadline.hpp"

using namespace zelkor;
using runtime::Async;

namespace {

// Answers every number it receives until its queue ends.
Async<void> echo(runtime::Receiver<int> rx, runtime::Sender<int> tx) {
  while (auto v = co_await rx.recv()) tx.send_now(*v);
}

// Two tasks of one loop: every message parks its receiver and wakes it.
void BM_SameLoopPingPong(benchmark::State& state) {
  runtime::EventLoop loop;
  auto [to_echo, echo_rx] = runtime::unbounded_queue<int>();
  auto [to_main, main_rx] = runtime::unbounded_queue<int>();
  runtime::spawn(loop.executor(), echo(std::move(echo_rx), std::move(to_main)));
  loop.block_on([](benchmark::State& state, runtime::Sender<int>& tx, runtime::Receiver<int>& rx) -> Async<void> {
    for (auto _ : state) {
      tx.send_now(1);
      benchmark::DoNotOptimize(co_await rx.recv());
    }
  }(state, to_echo, main_rx));
  to_echo.reset();
  loop.block_on(runtime::yield_now());
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SameLoopPingPong);

// A foreign thread and a loop task: the loop parks on its queue, the thread
// blocks on its own.
void BM_CrossThreadPingPong(benchmark::State& state) {
  runtime::EventLoop loop;
  auto [to_echo, echo_rx] = runtime::unbounded_queue<int>();
  auto [to_main, main_rx] = runtime::unbounded_queue<int>();
  std::thread loop_thread([&loop, rx = std::move(echo_rx), tx = std::move(to_main)]() mutable {
    loop.block_on(echo(std::move(rx), std::move(tx)));
  });
  for (auto _ : state) {
    to_echo.send_now(1);
    benchmark::DoNotOptimize(main_rx.recv_blocking());
  }
  to_echo.reset();
  loop_thread.join();
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_CrossThreadPingPong)->UseRealTime();

Async<comm::CommResult<void>> done_at_once() { co_return comm::CommResult<void>{}; }

void BM_SendRacedAgainstSleep(benchmark::State& state) {
  runtime::EventLoop loop;
  loop.block_on([](benchmark::State& state) -> Async<void> {
    for (auto _ : state) {
      auto outcome = co_await scheduler::complete_within(done_at_once(), std::chrono::seconds(10));
      benchmark::DoNotOptimize(outcome);
    }
  }(state));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendRacedAgainstSleep);

void BM_SendUnderDeadlineTimer(benchmark::State& state) {
  runtime::EventLoop loop;
  runtime::TaskSet tasks(loop.executor());
  auto deadline = std::make_shared<scheduler::SendDeadline>(loop.executor(), std::chrono::seconds(10));
  auto task = tasks.spawn([](benchmark::State& state, std::shared_ptr<scheduler::SendDeadline> deadline) -> Async<void> {
    for (auto _ : state) {
      auto outcome = co_await deadline->within(done_at_once());
      benchmark::DoNotOptimize(outcome);
    }
  }(state, deadline));
  deadline->watch(task);
  loop.block_on([](runtime::TaskHandle task) -> Async<void> {
    while (!task.finished()) co_await runtime::yield_now();
  }(task));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendUnderDeadlineTimer);

}  // namespace

BENCHMARK_MAIN();
