// The cost of a hand-off between threads, the way the round trip's threads
// hand work to each other: a plain thread handing an item to a task on an
// event loop on another thread through a queue and waiting for its answer (a
// Python caller and a connection thread; also with a bare post, which a
// spinning loop notices only by its periodic look), and two plain threads
// passing an item through blocking queues (a worker loop and an executor
// thread). Each iteration is one round trip, two
// hand-offs. Both sides wait by spinning, then parking, as the runtime does;
// compare ZELKOR_SPIN_US=0 (parking only) with the default in one build.
// The thread-to-thread case also runs with both threads on one processor,
// as a woken thread often lands on its waker's: there a spinner holds off
// the thread it waits for unless it gives the processor up.

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "core/base/blocking_queue.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/queue.hpp"
#include "runtime/spin_wait.hpp"

using namespace zelkor;

namespace {

// A flag one thread raises and another waits for.
struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> set{false};

  void raise() {
    {
      std::lock_guard lock(mu);
      set.store(true, std::memory_order_release);
    }
    cv.notify_one();
  }
  void await(runtime::SpinThenPark& idle) {
    idle.wait([&] { return set.load(std::memory_order_acquire); },
              [&] {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return set.load(std::memory_order_relaxed); });
              });
    set.store(false, std::memory_order_relaxed);
  }
};

void BM_ThreadToLoopAndBack(benchmark::State& state) {
  runtime::EventLoop loop;
  auto work = boost::asio::make_work_guard(loop.executor());
  std::thread runner([&] { loop.run(); });
  runtime::SpinThenPark idle;
  Reply reply;
  for (auto _ : state) {
    boost::asio::post(loop.executor(), [&] { reply.raise(); });
    reply.await(idle);
  }
  loop.stop();
  runner.join();
  state.counters["window_us"] = std::chrono::duration<double, std::micro>(idle.window().current()).count();
}
BENCHMARK(BM_ThreadToLoopAndBack)->UseRealTime();

void BM_ThreadToLoopByQueueAndBack(benchmark::State& state) {
  runtime::EventLoop loop;
  auto [tx, rx] = runtime::unbounded_queue<int>();
  Reply reply;
  runtime::spawn(loop.executor(), [](runtime::Receiver<int> items, Reply& answer) -> runtime::Async<void> {
    while (co_await items.recv()) answer.raise();
  }(std::move(rx), reply));
  std::thread runner([&] { loop.run(); });
  runtime::SpinThenPark idle;
  for (auto _ : state) {
    tx.send_now(1);
    reply.await(idle);
  }
  tx.reset();
  runner.join();
}
BENCHMARK(BM_ThreadToLoopByQueueAndBack)->UseRealTime();

// Keeps the calling thread on processor `cpu` until the end of its scope.
class PinnedTo {
 public:
  explicit PinnedTo(int cpu) {
    pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
  }
  ~PinnedTo() { pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_); }
  PinnedTo(const PinnedTo&) = delete;
  PinnedTo& operator=(const PinnedTo&) = delete;

 private:
  cpu_set_t saved_{};
};

// Arg 1: both threads on one processor.
void BM_ThreadToThreadAndBack(benchmark::State& state) {
  const int cpu = state.range(0) != 0 ? sched_getcpu() : -1;
  std::optional<PinnedTo> pinned;
  if (cpu >= 0) pinned.emplace(cpu);
  auto [to_tx, to_rx] = core::make_blocking_queue<int>();
  auto [back_tx, back_rx] = core::make_blocking_queue<int>();
  std::thread echo([rx = to_rx, tx = back_tx, cpu]() mutable {
    std::optional<PinnedTo> echo_pinned;
    if (cpu >= 0) echo_pinned.emplace(cpu);
    runtime::SpinThenPark idle;
    for (;;) {
      std::optional<int> item;
      idle.wait([&] { return (item = rx.try_recv()).has_value(); }, [&] { item = rx.recv(); });
      if (!item) return;
      tx.send(*item);
    }
  });
  to_rx.reset();
  back_tx.reset();
  runtime::SpinThenPark idle;
  for (auto _ : state) {
    to_tx.send(1);
    std::optional<int> item;
    idle.wait([&] { return (item = back_rx.try_recv()).has_value(); }, [&] { item = back_rx.recv(); });
    benchmark::DoNotOptimize(item);
  }
  to_tx.reset();
  echo.join();
}
BENCHMARK(BM_ThreadToThreadAndBack)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
