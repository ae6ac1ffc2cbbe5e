// The event-loop toolkit: queues, one-shot, notifier, semaphore and mutex,
// intervals, the blocking pool and racing loops. Every wait in these tests is
// bounded by racing it against a generous deadline.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/interval.hpp"
#include "runtime/notifier.hpp"
#include "runtime/queue.hpp"
#include "runtime/race.hpp"
#include "runtime/semaphore.hpp"

using namespace zelkor::runtime;
using namespace std::chrono_literals;

using zelkor::test::kDeadline;
using zelkor::test::yield_a_while;

namespace {
void run(Async<void> body) { zelkor::test::run_bounded(std::move(body)); }
}  // namespace

TEST(Queue, BoundedQueueKeepsFifoOrderWhileSendersWaitForRoom) {
  run([]() -> Async<void> {
    auto [tx, rx] = bounded_queue<int>(2);
    std::vector<Async<void>> producers;
    auto produce = [](Sender<int> tx, int base) -> Async<void> {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await tx.send(base + i));
    };
    spawn(co_await asio::this_coro::executor, produce(tx, 0));
    spawn(co_await asio::this_coro::executor, produce(tx, 1000));
    tx.reset();
    std::vector<int> a, b;
    while (auto v = co_await rx.recv()) (*v < 1000 ? a : b).push_back(*v);
    CO_ASSERT_EQ(a.size(), 50u);
    CO_ASSERT_EQ(b.size(), 50u);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(a[i], i);
      EXPECT_EQ(b[i], 1000 + i);
    }
  }());
}

TEST(Queue, EndsForTheReceiverOnlyAfterDrainingWhenSendersAreGone) {
  auto [tx, rx] = unbounded_queue<std::string>();
  EXPECT_TRUE(tx.send_now("a"));
  EXPECT_TRUE(tx.send_now("b"));
  EXPECT_EQ(*rx.try_recv(), "a");
  tx.reset();
  EXPECT_EQ(*rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Queue, ReceiverClosedOrGoneFailsSendsAndReleasesBlockedSenders) {
  run([]() -> Async<void> {
    auto [tx, rx] = bounded_queue<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    int v = 2;
    EXPECT_EQ(tx.try_send(v).error(), TrySendError::Full);
    std::atomic<int> blocked_result{-1};
    spawn(co_await asio::this_coro::executor,
          [](Sender<int> tx, std::atomic<int>& out) -> Async<void> {
            out = co_await tx.send(3) ? 1 : 0;
          }(tx, blocked_result));
    co_await yield_a_while();
    EXPECT_EQ(blocked_result, -1);
    rx.close();
    co_await yield_a_while();
    EXPECT_EQ(blocked_result, 0);
    EXPECT_FALSE(tx.send_now(4));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(*rx.try_recv(), 1);  // what was buffered before the close
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);

    auto [tx2, rx2] = unbounded_queue<int>();
    rx2.reset();
    EXPECT_FALSE(co_await tx2.send(1));
  }());
}

TEST(Queue, AListGoesInWholeOrNotAtAllAndComesOutInOrder) {
  run([]() -> Async<void> {
    auto [tx, rx] = unbounded_queue<std::string>();
    // Parked receives are handed the first items, one each; the rest wait
    // behind them.
    std::optional<std::string> first, second;
    for (auto* slot : {&first, &second}) {
      spawn(co_await asio::this_coro::executor,
            [](Receiver<std::string>& rx, std::optional<std::string>& out) -> Async<void> {
              out = co_await rx.recv();
            }(rx, *slot));
    }
    co_await yield_a_while();
    std::vector<const char*> list = {"a", "b", "c", "d"};
    EXPECT_TRUE(tx.try_send_all(list));
    EXPECT_TRUE(tx.send_now("e"));
    co_await yield_a_while();
    EXPECT_EQ(first, "a");
    EXPECT_EQ(second, "b");
    std::vector<std::string> out;
    EXPECT_EQ(rx.try_recv_into(out, 2), 2u);
    EXPECT_EQ(rx.try_recv_into(out, 10), 1u);
    EXPECT_EQ(rx.try_recv_into(out, 10), 0u);
    EXPECT_EQ(out, (std::vector<std::string>{"c", "d", "e"}));

    // Bounded: a list with no room for all of it is refused whole.
    auto [btx, brx] = bounded_queue<int>(3);
    std::vector<int> two = {1, 2};
    EXPECT_TRUE(btx.try_send_all(two));
    EXPECT_EQ(btx.try_send_all(two).error(), TrySendError::Full);
    EXPECT_EQ(brx.size(), 2u);
    brx.close();
    std::vector<int> one = {3};
    EXPECT_EQ(btx.try_send_all(one).error(), TrySendError::Closed);
  }());
}

TEST(Queue, TakingSeveralAdmitsTheSendersWaitingForRoomInOrder) {
  run([]() -> Async<void> {
    auto [tx, rx] = bounded_queue<int>(2);
    EXPECT_TRUE(tx.send_now(1));
    EXPECT_TRUE(tx.send_now(2));
    std::atomic<int> sent{0};
    spawn(co_await asio::this_coro::executor, [](Sender<int> tx, std::atomic<int>& sent) -> Async<void> {
      for (int i = 3; i <= 5; ++i) {
        EXPECT_TRUE(co_await tx.send(i));
        ++sent;
      }
    }(tx, sent));
    co_await yield_a_while();
    EXPECT_EQ(sent, 0);
    std::vector<int> out;
    // Two taken, and the waiting send moves into the room they leave.
    EXPECT_EQ(rx.try_recv_into(out, 10), 3u);
    co_await yield_a_while();
    while (rx.try_recv_into(out, 10) > 0) co_await yield_a_while();
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4, 5}));
  }());
}

TEST(Queue, CancelledReceiveLosesNoItem) {
  run([]() -> Async<void> {
    auto [tx, rx] = unbounded_queue<int>();
    std::vector<Async<void>> loops;
    loops.push_back([](Receiver<int>& rx) -> Async<void> {
      auto v = co_await rx.recv();
      ADD_FAILURE() << "receive should have been cancelled, got " << v.value_or(-1);
    }(rx));
    loops.push_back(yield_a_while());
    EXPECT_EQ(co_await race(std::move(loops)), 1u);
    EXPECT_TRUE(tx.send_now(7));
    EXPECT_EQ(co_await rx.recv(), 7);
  }());
}

TEST(Queue, ForeignThreadsSendAndReceiveInOrder) {
  static constexpr int kCount = 20000;
  run([]() -> Async<void> {
    auto [tx, rx] = bounded_queue<int>(16);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kCount; ++i) {
        int v = i;
        while (!tx.try_send(v)) std::this_thread::yield();
      }
    });
    int expected = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(*v, expected);
      ++expected;
    }
    producer.join();
    EXPECT_EQ(expected, kCount);
  }());

  // And the other way: a loop task sends, a plain thread blocks on receive.
  auto [tx, rx] = unbounded_queue<int>();
  std::vector<int> got;
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    while (auto v = rx.recv_blocking()) got.push_back(*v);
  });
  run([](Sender<int> tx) -> Async<void> {
    for (int i = 0; i < 100; ++i) {
      tx.send_now(i);
      if (i % 10 == 0) co_await sleep_for(0ms);
    }
  }(std::move(tx)));
  consumer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// A thread that wakes a loop's receiver (here by dropping the last sender)
// touches nothing of that loop once the wake is queued: the loop may resume,
// end its main task and be destroyed at once. Repeated, since the loop must
// win the race to show a fault (a crash, or an error under the sanitizer).
TEST(Queue, AWakenedLoopMayEndAndGoAtOnce) {
  for (int i = 0; i < 300; ++i) {
    auto [tx, rx] = unbounded_queue<int>();
    std::thread waker;
    {
      EventLoop loop;
      loop.block_on([](Receiver<int> rx, Sender<int> tx, std::thread& waker) -> Async<void> {
        waker = std::thread([tx = std::move(tx)]() mutable { tx.reset(); });
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
      }(std::move(rx), std::move(tx), waker));
    }
    waker.join();
  }
}

// A send from another thread may wake a task parked on a loop that is being
// destroyed at that moment: the wake's post must reach the loop before it goes
// or be dropped with it, never land in a freed one. Repeated, since the
// destruction must win the race to show the fault (a crash or a hang, or an
// error under the sanitizer).
TEST(Queue, AWakeRacingTheDestructionOfTheWaitersLoopIsSafe) {
  for (int i = 0; i < 300; ++i) {
    auto [tx, rx] = unbounded_queue<int>();
    std::thread waker;
    {
      EventLoop loop;
      spawn(loop.executor(), [](Receiver<int> rx) -> Async<void> { co_await rx.recv(); }(std::move(rx)));
      loop.block_on([](Sender<int> tx, std::thread& waker) -> Async<void> {
        co_await yield_a_while();
        waker = std::thread([tx = std::move(tx)] { tx.send_now(1); });
      }(std::move(tx), waker));
    }
    waker.join();
  }
}

TEST(Oneshot, DeliversOnceAndReportsEitherSideGone) {
  run([]() -> Async<void> {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reply")); });
    EXPECT_EQ(co_await rx.recv(), "reply");
    t.join();

    auto [tx2, rx2] = oneshot<int>();
    { auto dropped = std::move(tx2); }
    EXPECT_EQ(co_await rx2.recv(), std::nullopt);

    auto [tx3, rx3] = oneshot<int>();
    { auto dropped = std::move(rx3); }
    EXPECT_TRUE(tx3.is_closed());
    EXPECT_FALSE(tx3.send(1));
  }());
}

TEST(Notifier, WakesCurrentWaitersAndStoresNoWake) {
  run([]() -> Async<void> {
    Notifier n;
    std::atomic<int> woken{0};
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      spawn(ex, [](Notifier& n, std::atomic<int>& woken) -> Async<void> {
        auto reg = n.register_waiter();
        co_await reg.wait();
        ++woken;
      }(n, woken));
    }
    co_await yield_a_while();
    n.notify_waiters();
    co_await yield_a_while();
    EXPECT_EQ(woken, 3);

    // Registered before the notification: the wake is not missed even though
    // the wait starts later.
    auto early = n.register_waiter();
    n.notify_waiters();
    EXPECT_TRUE(early.notified());
    co_await early.wait();

    // Registered after: nothing stored.
    auto late = n.register_waiter();
    EXPECT_FALSE(late.notified());
    std::vector<Async<void>> loops;
    loops.push_back(late.wait());
    loops.push_back(yield_a_while());
    EXPECT_EQ(co_await race(std::move(loops)), 1u);
  }());
}

TEST(Mutex, WaitersGetTheLockInArrivalOrderAndTryLockNeverWaits) {
  run([]() -> Async<void> {
    AsyncMutex m;
    std::vector<int> order;
    auto guard = co_await m.lock();
    EXPECT_FALSE(m.try_lock());
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      spawn(ex, [](AsyncMutex& m, std::vector<int>& order, int i) -> Async<void> {
        auto g = co_await m.lock();
        order.push_back(i);
        co_await sleep_for(0ms);
      }(m, order, i));
      co_await sleep_for(0ms);
    }
    guard.release();
    while (order.size() < 5) co_await sleep_for(1ms);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m.try_lock());
  }());
}

TEST(Mutex, BlockingLockFromAForeignThreadWaitsForTheLoopTask) {
  AsyncMutex m;
  std::atomic<bool> in_critical{false};
  std::atomic<bool> overlap{false};
  std::atomic<bool> held{false};
  std::thread foreign;
  run([&]() -> Async<void> {
    auto g = co_await m.lock();
    held = true;
    foreign = std::thread([&] {
      auto fg = m.lock_blocking();
      if (in_critical) overlap = true;
    });
    in_critical = true;
    co_await sleep_for(20ms);
    in_critical = false;
  }());
  foreign.join();
  EXPECT_TRUE(held);
  EXPECT_FALSE(overlap);
  EXPECT_TRUE(m.try_lock());
}

TEST(Semaphore, LargeRequestAtTheFrontHoldsBackUntilWithdrawn) {
  run([]() -> Async<void> {
    AsyncSemaphore sem(1);
    auto ex = co_await asio::this_coro::executor;
    auto one = co_await sem.acquire(1);
    CO_ASSERT_TRUE(one);
    std::atomic<bool> small_done{false};
    // A request for 3 waits at the front; a request for 1 behind it waits too,
    // even when a permit is free.
    std::vector<Async<void>> loops;
    loops.push_back([](AsyncSemaphore& sem) -> Async<void> {
      auto p = co_await sem.acquire(3);
      ADD_FAILURE() << "large request should not have been served";
    }(sem));
    loops.push_back([](AsyncSemaphore& sem, std::atomic<bool>& small_done, Executor ex,
                       SemaphorePermit one) -> Async<void> {
      spawn(ex, [](AsyncSemaphore& sem, std::atomic<bool>& done) -> Async<void> {
        auto p = co_await sem.acquire(1);
        done = p.has_value();
      }(sem, small_done));
      co_await yield_a_while();
      one.release();
      co_await yield_a_while();
      EXPECT_FALSE(small_done);
      EXPECT_EQ(sem.available(), 1u);
    }(sem, small_done, ex, std::move(*one)));
    EXPECT_EQ(co_await race(std::move(loops)), 1u);  // cancels the large request
    co_await yield_a_while();
    EXPECT_TRUE(small_done);
    EXPECT_EQ(sem.available(), 1u);

    auto all = sem.try_acquire(1);
    CO_ASSERT_TRUE(all);
    std::optional<std::optional<SemaphorePermit>> closed_result;
    spawn(ex, [](AsyncSemaphore& sem, auto& out) -> Async<void> {
      out.emplace(co_await sem.acquire(1));
    }(sem, closed_result));
    co_await yield_a_while();
    sem.close();
    co_await yield_a_while();
    CO_ASSERT_TRUE(closed_result);
    EXPECT_FALSE(*closed_result);
  }());
}

TEST(Interval, NextTickFollowsTheMissedTickBehaviour) {
  using D = SteadyClock::duration;
  const SteadyClock::time_point t0{};
  const D p = 100ms;
  struct Case {
    MissedTick behaviour;
    D now;  // when the tick scheduled at t0 fired
    D next;
  };
  const Case cases[] = {
      {MissedTick::Burst, 10ms, 100ms},  {MissedTick::Skip, 10ms, 100ms},
      {MissedTick::Delay, 10ms, 100ms},  {MissedTick::Burst, 350ms, 100ms},
      {MissedTick::Skip, 350ms, 400ms},  {MissedTick::Skip, 400ms, 500ms},
      {MissedTick::Delay, 350ms, 450ms}, {MissedTick::Skip, 100ms, 200ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick(t0, t0 + c.now, p, c.behaviour), t0 + c.next)
        << static_cast<int>(c.behaviour) << " at " << c.now.count();
  }
}

TEST(Interval, FirstTickIsImmediateAndLaterOnesKeepThePhase) {
  run([]() -> Async<void> {
    auto start = SteadyClock::now();
    Interval iv(5ms, MissedTick::Burst, start);
    EXPECT_EQ(co_await iv.tick(), start);
    co_await sleep_for(17ms);  // three ticks missed: they fire back to back
    EXPECT_EQ(co_await iv.tick(), start + 5ms);
    EXPECT_EQ(co_await iv.tick(), start + 10ms);
    EXPECT_EQ(co_await iv.tick(), start + 15ms);
    EXPECT_EQ(co_await iv.tick(), start + 20ms);
    EXPECT_GE(SteadyClock::now(), start + 20ms);

    Interval skip(5ms, MissedTick::Skip, start);
    co_await skip.tick();
    auto late = SteadyClock::now();
    auto next = co_await skip.tick();
    EXPECT_EQ((next - start) % 5ms, 0ms);
    EXPECT_GT(next, late);
  }());
}

// A loop whose body outlasts the period finds every tick already due; each
// tick must still let the loop's other tasks run, or the body holds the thread.
TEST(Interval, ATickAlreadyDueGivesWayToOtherTasks) {
  for (MissedTick behaviour : {MissedTick::Burst, MissedTick::Skip, MissedTick::Delay}) {
    run([](MissedTick behaviour) -> Async<void> {
      bool other_ran = false;
      // Ready to run again once the loop takes its next turn.
      spawn(co_await asio::this_coro::executor, [](bool& ran) -> Async<void> {
        co_await yield_now();
        ran = true;
      }(other_ran));
      Interval iv(1ms, behaviour);
      int ticks_before_other = 0;
      for (int i = 0; i < 5 && !other_ran; ++i) {
        co_await iv.tick();
        ++ticks_before_other;
        // Busy, as a long body is: longer than the period.
        const auto until = SteadyClock::now() + 2ms;
        while (SteadyClock::now() < until) {
        }
      }
      EXPECT_TRUE(other_ran) << static_cast<int>(behaviour);
      EXPECT_LE(ticks_before_other, 2) << static_cast<int>(behaviour);
    }(behaviour));
  }
}

TEST(BlockingPool, RunsOffTheLoopAndResumesOnIt) {
  run([]() -> Async<void> {
    auto loop_thread = std::this_thread::get_id();
    auto r = co_await run_blocking([&] { return std::this_thread::get_id(); });
    CO_ASSERT_TRUE(r);
    EXPECT_NE(*r, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);

    auto failed = co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    CO_ASSERT_TRUE(!failed);
    EXPECT_NE(failed.error().message.find("disk gone"), std::string::npos);

    auto v = co_await run_blocking([] {});
    EXPECT_TRUE(v);
  }());
}

TEST(Race, FirstToEndWinsAndTheOthersAreCancelledAndAwaited) {
  run([]() -> Async<void> {
    std::atomic<int> cleaned{0};
    struct Cleanup {
      std::atomic<int>& n;
      ~Cleanup() { ++n; }
    };
    auto forever = [](std::atomic<int>& n) -> Async<void> {
      Cleanup c{n};
      auto [tx, rx] = unbounded_queue<int>();
      co_await rx.recv();  // never gets anything: ends only by cancellation
      co_await sleep_for(kDeadline);
      ADD_FAILURE() << "loop not cancelled";
    };
    std::vector<Async<void>> loops;
    loops.push_back(forever(cleaned));
    loops.push_back(yield_a_while());
    loops.push_back(forever(cleaned));
    EXPECT_EQ(co_await race(std::move(loops)), 1u);
    EXPECT_EQ(cleaned, 2);  // both were finished before the race returned

    std::vector<Async<void>> failing;
    failing.push_back(forever(cleaned));
    failing.push_back([]() -> Async<void> {
      co_await sleep_for(0ms);
      throw std::runtime_error("loop failed");
    }());
    EXPECT_THROW(co_await race(std::move(failing)), std::runtime_error);
    EXPECT_EQ(cleaned, 3);
  }());
}

TEST(Race, DeadlineEndsWithTheRaceOrWinsItAndOutsideCancellationStillEndsTheRace) {
  run([]() -> Async<void> {
    auto forever = []() -> Async<void> {
      auto [tx, rx] = unbounded_queue<int>();
      co_await rx.recv();
    };
    auto at_once = []() -> Async<void> { co_return; };
    // Decided before the deadline first runs, and while it waits: an hour's
    // deadline must not hold the race up in either case.
    for (int decided_late = 0; decided_late < 2; ++decided_late) {
      std::vector<Async<void>> arms;
      arms.push_back(decided_late ? yield_a_while() : at_once());
      arms.push_back(race_deadline(std::chrono::hours(1)));
      EXPECT_EQ(co_await race(std::move(arms)), 0u);
    }
    std::vector<Async<void>> timed_out;
    timed_out.push_back(forever());
    timed_out.push_back(race_deadline(1ms));
    EXPECT_EQ(co_await race(std::move(timed_out)), 1u);

    // A race cancelled from outside ends in cancellation, not as if its
    // deadline had passed.
    bool inner_returned = false;
    auto inner = [&]() -> Async<void> {
      std::vector<Async<void>> arms;
      // The deadline first, so that it is the first to hear the cancellation.
      arms.push_back(race_deadline(std::chrono::hours(1)));
      arms.push_back(forever());
      co_await race(std::move(arms));
      inner_returned = true;
    };
    std::vector<Async<void>> outer;
    outer.push_back(inner());
    outer.push_back(yield_a_while());
    EXPECT_EQ(co_await race(std::move(outer)), 1u);
    EXPECT_FALSE(inner_returned);
  }());
}

TEST(EventLoop, DestroyingTheLoopDestroysSuspendedTasks) {
  auto [tx, rx] = unbounded_queue<int>();
  std::atomic<bool> destroyed{false};
  struct Flag {
    std::atomic<bool>& f;
    ~Flag() { f = true; }
  };
  {
    EventLoop loop;
    spawn(loop.executor(), [](Receiver<int> rx, std::atomic<bool>& d) -> Async<void> {
      Flag flag{d};
      co_await rx.recv();
    }(std::move(rx), destroyed));
    EXPECT_FALSE(in_runtime());
    loop.block_on([]() -> Async<void> {
      EXPECT_TRUE(in_runtime());
      co_await yield_a_while();
    }());
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(tx.is_closed());
}
