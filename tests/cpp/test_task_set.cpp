// Abortable task sets: one task or all of them end at their wait; ended and
// torn-down tasks ignore aborts.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "async_test_support.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_set.hpp"

using namespace zelkor;
using runtime::Async;
using runtime::TaskSet;

namespace {

struct Progress {
  bool started = false;
  bool received = false;
  bool unwound = false;
};

// Waits for one item; marks how far it got, also when it is aborted.
Async<void> wait_for_item(runtime::Receiver<int> rx, std::shared_ptr<Progress> p) {
  struct Unwind {
    Progress& p;
    ~Unwind() { p.unwound = true; }
  } unwind{*p};
  p->started = true;
  auto item = co_await rx.recv();
  p->received = item.has_value();
}

Async<void> suspend_forever(std::shared_ptr<Progress> p) {
  auto [tx, rx] = runtime::unbounded_queue<int>();
  co_await wait_for_item(std::move(rx), std::move(p));
}

TEST(TaskSet, AbortEndsOneWaitingTaskAndLeavesTheOthers) {
  auto a = std::make_shared<Progress>();
  auto b = std::make_shared<Progress>();
  auto [tx, rx] = runtime::unbounded_queue<int>();
  test::run_bounded([](auto a, auto b, auto tx, auto rx) -> Async<void> {
    TaskSet set(co_await boost::asio::this_coro::executor);
    auto ha = set.spawn(suspend_forever(a));
    auto hb = set.spawn(wait_for_item(std::move(rx), b));
    EXPECT_EQ(set.running(), 2u);
    co_await test::yield_a_while();
    EXPECT_TRUE(a->started && b->started);
    ha.abort();
    co_await test::yield_a_while();
    EXPECT_TRUE(ha.finished());
    EXPECT_TRUE(a->unwound);
    EXPECT_FALSE(a->received);
    EXPECT_FALSE(hb.finished());
    EXPECT_EQ(set.running(), 1u);
    tx.send_now(7);
    co_await test::yield_a_while();
    EXPECT_TRUE(b->received);
    EXPECT_TRUE(hb.finished());
    EXPECT_EQ(set.running(), 0u);
    hb.abort();  // ended: nothing happens
    ha.abort();
  }(a, b, tx, std::move(rx)));
}

TEST(TaskSet, AbortBeforeTheFirstRunEndsTheTaskAtItsFirstWait) {
  auto p = std::make_shared<Progress>();
  test::run_bounded([](auto p) -> Async<void> {
    TaskSet set(co_await boost::asio::this_coro::executor);
    auto h = set.spawn(suspend_forever(p));
    h.abort();
    co_await test::yield_a_while();
    EXPECT_TRUE(h.finished());
    EXPECT_FALSE(p->received);
  }(p));
}

TEST(TaskSet, AbortAllEndsEveryTaskAndRefusesLaterOnes) {
  auto p1 = std::make_shared<Progress>();
  auto p2 = std::make_shared<Progress>();
  auto late = std::make_shared<Progress>();
  test::run_bounded([](auto p1, auto p2, auto late) -> Async<void> {
    TaskSet set(co_await boost::asio::this_coro::executor);
    set.spawn(suspend_forever(p1));
    set.spawn(suspend_forever(p2));
    co_await test::yield_a_while();
    set.abort_all();
    co_await test::yield_a_while();
    EXPECT_EQ(set.running(), 0u);
    EXPECT_TRUE(p1->unwound && p2->unwound);
    EXPECT_TRUE(set.spawn(suspend_forever(late)).finished());
    co_await test::yield_a_while();
    EXPECT_FALSE(late->started);
  }(p1, p2, late));
}

TEST(TaskSet, TheSetsDestructionEndsItsTasks) {
  auto p = std::make_shared<Progress>();
  test::run_bounded([](auto p) -> Async<void> {
    {
      TaskSet set(co_await boost::asio::this_coro::executor);
      set.spawn(suspend_forever(p));
      co_await test::yield_a_while();
    }
    co_await test::yield_a_while();
    EXPECT_TRUE(p->unwound);
  }(p));
}

TEST(TaskSet, AHandleOutlivingItsTornDownLoopIgnoresAborts) {
  auto p = std::make_shared<Progress>();
  runtime::TaskHandle handle;
  std::optional<TaskSet> set;
  {
    runtime::EventLoop loop;
    set.emplace(loop.executor());
    handle = set->spawn(suspend_forever(p));
    loop.block_on([]() -> Async<void> { co_await test::yield_a_while(); }());
    EXPECT_TRUE(p->started);
    EXPECT_FALSE(handle.finished());
  }
  // The loop destroyed the suspended task: its frame is gone.
  EXPECT_TRUE(p->unwound);
  EXPECT_TRUE(handle.finished());
  handle.abort();
  EXPECT_EQ(set->running(), 0u);
  set.reset();
}

}  // namespace
