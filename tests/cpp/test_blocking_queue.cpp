// The queue between the worker's dispatcher and its executor threads: each
// item reaches one receiver, none is left behind by a lost wake, and a
// hand-off of many items starts as many sleeping receivers at once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/blocking_queue.hpp"
#include "thread_state.hpp"

namespace zelkor::core {
namespace {

using Clock = std::chrono::steady_clock;
// Generous: only a lost wake runs into it.
constexpr auto kDeadline = std::chrono::seconds(20);

TEST(BlockingQueue, EachItemGoesToOneReceiverAndTheQueueClosesWithItsLastSender) {
  auto [tx, rx] = make_blocking_queue<int>();
  auto rx2 = rx;
  for (int i = 0; i < 100; ++i) tx.send(i);
  tx.reset();
  std::atomic<int> sum{0}, count{0};
  auto drain = [&](BlockingReceiver<int> r) {
    while (auto v = r.recv()) sum += *v, ++count;
  };
  std::thread a(drain, std::move(rx)), b(drain, std::move(rx2));
  a.join();
  b.join();
  EXPECT_EQ(count, 100);
  EXPECT_EQ(sum, 99 * 100 / 2);
}

TEST(BlockingQueue, SendFailsOnceEveryReceiverIsGoneAndATimedReceiveGivesUp) {
  auto [tx, rx] = make_blocking_queue<int>();
  EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(1)).has_value());
  EXPECT_FALSE(rx.closed());
  rx.reset();
  EXPECT_FALSE(tx.send(1));
}

TEST(BlockingQueue, TryReceiveTakesOnlyWhatIsBufferedAndNeverWaits) {
  auto [tx, rx] = make_blocking_queue<int>();
  EXPECT_FALSE(rx.try_recv().has_value());
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_FALSE(rx.try_recv().has_value());
  tx.send(3);
  tx.reset();
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(rx.closed());
}

// Receivers that sleep and wake while senders send one at a time and in
// batches: every item is taken once, none is left behind by a lost wake (the
// receivers would then never end), and the last sender's exit ends them all.
TEST(BlockingQueue, SleepingReceiversAreWokenForEveryItemOfSingleAndBatchedSends) {
  auto [tx, rx] = make_blocking_queue<int>();
  constexpr int kPerSender = 20000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&, r, rx = rx] () mutable {
      while (auto v = rx.recv()) {
        sum += *v;
        ++count;
        // Some receivers keep busy for a moment, so sends find them awake.
        if (r == 0 && *v % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  rx.reset();
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    senders.emplace_back([&, s, tx = tx] {
      std::vector<int> batch;
      for (int i = 1; i <= kPerSender; ++i) {
        if (s == 0) {
          ASSERT_TRUE(tx.send(i));
        } else {
          // Batches of one to seven items.
          batch.push_back(i);
          if (i % 7 == 0 || i % 5 == 0) {
            ASSERT_TRUE(tx.send_all(batch));
          }
        }
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ASSERT_TRUE(tx.send_all(batch));
    });
  }
  for (auto& t : senders) t.join();
  tx.reset();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(count, 2 * kPerSender);
  EXPECT_EQ(sum, 2L * kPerSender * (kPerSender + 1) / 2);
}

TEST(BlockingQueue, ABatchedSendKeepsItsOrderAndFailsWhenNoReceiverIsLeft) {
  auto [tx, rx] = make_blocking_queue<int>();
  std::vector<int> batch{1, 2, 3};
  std::thread receiver([&] {
    std::vector<int> got;
    while (got.size() < 4) got.push_back(*rx.recv());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  });
  // Whether the receiver already sleeps or not, the batch wakes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(tx.send_all(batch));
  EXPECT_TRUE(batch.empty());
  std::vector<int> empty;
  EXPECT_TRUE(tx.send_all(empty));
  tx.send(4);
  receiver.join();
  rx.reset();
  batch = {5};
  EXPECT_FALSE(tx.send_all(batch));
  EXPECT_TRUE(batch.empty());
}

// Threads blocked in recv on one queue, each running `body` with what it
// took; the constructor returns once every one of them sleeps (its only
// blocking point is the queue's), so a send that follows must wake them.
class Parked {
 public:
  template <class Body>
  Parked(BlockingReceiver<int> rx, int count, Body body) : tids_(static_cast<std::size_t>(count)) {
    for (auto& tid : tids_) {
      threads_.emplace_back([&tid, rx, body]() mutable {
        tid = gettid();
        body(rx.recv());
      });
    }
    const auto limit = Clock::now() + kDeadline;
    for (auto& tid : tids_) {
      while ((tid == 0 || !test::asleep(tid)) && Clock::now() < limit) std::this_thread::yield();
    }
  }
  // Ends the queue (its last sender gone), which frees any still asleep.
  void end(BlockingSender<int>& tx) {
    tx.reset();
    for (auto& t : threads_) t.join();
  }
  std::vector<pid_t> tids() const { return {tids_.begin(), tids_.end()}; }

 private:
  std::vector<std::atomic<pid_t>> tids_;
  std::vector<std::thread> threads_;
};

// Receivers that each take one item and hold it until every one of them has
// one (or a bound passes): a hand-off that leaves a receiver asleep while
// another holds its item shows as holders that never saw all items held.
struct Holding {
  explicit Holding(int receivers) : count(receivers) {}
  void hold(std::optional<int> item) {
    if (item) {
      sum += *item;
      ++held;
      const auto limit = Clock::now() + kDeadline;
      while (held < count && Clock::now() < limit) std::this_thread::yield();
      if (held >= count) ++saw_all;
    }
    ++done;
  }
  // Waits, with a bound, until every receiver is done.
  void wait() const {
    const auto limit = Clock::now() + kDeadline + kDeadline;
    while (done < count && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int count;
  std::atomic<int> held{0}, saw_all{0}, done{0};
  std::atomic<long> sum{0};
};

TEST(BlockingQueue, AHandOffOfManyItemsStartsAsManySleepingReceiversAtOnce) {
  struct Case {
    const char* name;
    bool batched;  // one send_all, or one send per item
    bool poller;   // one receiver polls under the spin claim instead of sleeping
  };
  constexpr int kReceivers = 4;
  for (const Case& c : {Case{"send_all", true, false}, Case{"single sends", false, false},
                        Case{"send_all with a poller", true, true}, Case{"single sends with a poller", false, true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_blocking_queue<int>();
    Holding holding(kReceivers);
    std::thread poller;
    if (c.poller) {
      // As an idle executor thread: the send that finds the claim counts on
      // this receiver for its item and wakes a sleeper for each other one.
      ASSERT_TRUE(rx.try_claim_spin());
      poller = std::thread([&holding, rx]() mutable {
        std::optional<int> item;
        const auto limit = Clock::now() + kDeadline;
        while (!(item = rx.try_recv()) && Clock::now() < limit) std::this_thread::yield();
        rx.release_spin();
        holding.hold(item ? item : rx.recv());
      });
    }
    Parked parked(rx, c.poller ? kReceivers - 1 : kReceivers, [&holding](std::optional<int> item) { holding.hold(item); });
    std::vector<int> items{1, 2, 3, 4};
    if (c.batched) {
      ASSERT_TRUE(tx.send_all(items));
    } else {
      for (int item : items) ASSERT_TRUE(tx.send(item));
    }
    holding.wait();
    parked.end(tx);
    if (poller.joinable()) poller.join();
    EXPECT_EQ(holding.held, kReceivers);
    EXPECT_EQ(holding.saw_all, kReceivers);
    EXPECT_EQ(holding.sum, 10);
  }
}

// One item wakes one sleeper: the others are not made to run only to find
// the queue empty again (each run would count a block when they park anew).
TEST(BlockingQueue, AHandOffOfOneItemWakesOneSleeperOnly) {
  for (const bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "send_all" : "send");
    auto [tx, rx] = make_blocking_queue<int>();
    std::atomic<pid_t> taker{0};
    Parked parked(rx, 4, [&taker](std::optional<int> item) {
      if (item) taker = gettid();
    });
    std::vector<long> before;
    for (pid_t tid : parked.tids()) before.push_back(test::voluntary_switches(tid));
    std::vector<int> items{1};
    if (batched) {
      ASSERT_TRUE(tx.send_all(items));
    } else {
      ASSERT_TRUE(tx.send(1));
    }
    const auto limit = Clock::now() + kDeadline;
    while (taker == 0 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(taker, 0);
    // Time for a receiver woken in vain to run and park again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int disturbed = 0;
    const std::vector<pid_t> tids = parked.tids();
    for (std::size_t i = 0; i < tids.size(); ++i) {
      if (tids[i] != taker && test::voluntary_switches(tids[i]) != before[i]) ++disturbed;
    }
    EXPECT_EQ(disturbed, 0);
    parked.end(tx);
  }
}

}  // namespace
}  // namespace zelkor::core
