// Spin, then park: the adaptive window, the wait itself (on a clock the test
// moves and a gate it controls, so nothing depends on timing), one spinner
// among the receivers of a queue, the machine sample's parsing and history,
// the settings, and event loops that spin while idle.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <string>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include "async_test_support.hpp"
#include "core/base/blocking_queue.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/event_loop_idle.hpp"
#include "runtime/queue.hpp"
#include "runtime/spin_wait.hpp"
#include "runtime/wait_op.hpp"
#include "thread_state.hpp"

using namespace zelkor::runtime;
using namespace std::chrono_literals;

namespace {

using Duration = SpinWindow::Duration;

// ---- the window ----

TEST(SpinWindow, OpensAfterShortParksCatchesKeepItOpenAndMissesCloseIt) {
  SpinWindow w(100us);
  EXPECT_EQ(w.current(), 0ns);
  w.parked(2ms);  // a long sleep: a spin would not have caught it
  EXPECT_EQ(w.current(), 0ns);
  w.parked(30us);  // a spin of twice that would have
  EXPECT_EQ(w.current(), 60us);
  w.caught(10us);  // caught early: the window stays as wide as it was
  EXPECT_EQ(w.current(), 60us);
  w.caught(80us);  // caught late: widened, never past the maximum
  EXPECT_EQ(w.current(), 100us);
  w.missed();
  EXPECT_EQ(w.current(), 50us);
  w.missed();
  w.missed();
  EXPECT_EQ(w.current(), 12500ns);
  w.missed();  // below an eighth of the maximum a window is closed
  EXPECT_EQ(w.current(), 0ns);
  w.missed();
  EXPECT_EQ(w.current(), 0ns);
  w.parked(1ns);  // reopens at the smallest open window
  EXPECT_EQ(w.current(), 12500ns);
  w.parked(101us);  // a park a spin would have missed counts as a miss
  EXPECT_EQ(w.current(), 0ns);
}

TEST(SpinWindow, ZeroMaximumNeverOpens) {
  SpinWindow w(0ns);
  w.parked(0ns);
  w.caught(1us);
  EXPECT_EQ(w.current(), 0ns);
}

// ---- the wait ----

// A clock that moves only when the test says so, or by a step on each read.
std::atomic<std::int64_t> g_now_ns{0};
std::atomic<std::int64_t> g_step_ns{0};
SpinThenPark::Clock::time_point fake_now() {
  return SpinThenPark::Clock::time_point(std::chrono::nanoseconds(g_now_ns.fetch_add(g_step_ns) + g_step_ns));
}

class CountingGate final : public SpinGate {
 public:
  explicit CountingGate(bool open) : open_(open) {}
  bool admit() noexcept override {
    ++asked;
    if (open_) ++held;
    return open_;
  }
  void release() noexcept override { --held; }
  std::atomic<int> asked{0};
  std::atomic<int> held{0};

 private:
  bool open_;
};

// What a waiter waits for: a flag its waker sets under the lock before
// notifying, so a park that checks it under the lock cannot miss the wake.
struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> set{false};
  std::atomic<int> parks{0};

  void raise() {
    {
      std::lock_guard lock(mu);
      set = true;
    }
    cv.notify_all();
  }
  void park() {
    ++parks;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return set.load(); });
  }
};

class SpinWait : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ns = 0;
    g_step_ns = 0;
  }
  // Opens the waiter's window with one short parked wait.
  static void open_window(SpinThenPark& waiter) {
    waiter.wait([] { return false; }, [] { g_now_ns += 60'000; });
    ASSERT_GT(waiter.window().current(), 0ns);
  }
  SpinSettings settings{.max_window = 100us};
};

TEST_F(SpinWait, AClosedWindowParksAtOnceWithoutAskingTheGate) {
  CountingGate gate(true);
  SpinThenPark waiter(settings, gate, &fake_now);
  int checks = 0;
  Flag flag;
  std::thread waker([&] { flag.raise(); });
  EXPECT_FALSE(waiter.wait([&] { return ++checks, false; }, [&] { flag.park(); }));
  waker.join();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(flag.parks, 1);
  EXPECT_EQ(gate.asked, 0);
}

TEST_F(SpinWait, AReadyConditionIsTakenWithoutWaiting) {
  CountingGate gate(true);
  SpinThenPark waiter(settings, gate, &fake_now);
  EXPECT_TRUE(waiter.wait([] { return true; }, [] { ADD_FAILURE() << "parked"; }));
  EXPECT_EQ(gate.asked, 0);
  EXPECT_EQ(waiter.window().current(), 0ns);  // no wait, nothing learnt
}

TEST_F(SpinWait, AWakeDuringTheSpinIsCaughtWithoutParking) {
  CountingGate gate(true);
  SpinThenPark waiter(settings, gate, &fake_now);
  open_window(waiter);
  // The clock stands still: only the wake can end this spin.
  Flag flag;
  std::thread waker([&] { flag.raise(); });
  EXPECT_TRUE(waiter.wait([&] { return flag.set.load(); }, [&] { flag.park(); }));
  waker.join();
  EXPECT_EQ(flag.parks, 0);
  EXPECT_EQ(gate.asked, 1);
  EXPECT_EQ(gate.held, 0);
}

TEST_F(SpinWait, ASpinThatRunsOutParksAndStillSeesTheWakeThatCameMeanwhile) {
  CountingGate gate(true);
  SpinThenPark waiter(settings, gate, &fake_now);
  open_window(waiter);
  const Duration before = waiter.window().current();
  g_step_ns = 1'000;
  // The wake comes after the spin's last look and before the park.
  Flag flag;
  bool spun_out = false;
  EXPECT_FALSE(waiter.wait([&] { return flag.set.load(); },
                           [&] {
                             spun_out = true;
                             flag.raise();
                             flag.park();
                           }));
  EXPECT_TRUE(spun_out);
  EXPECT_TRUE(flag.set);
  EXPECT_EQ(gate.held, 0);
  EXPECT_EQ(waiter.window().current(), before / 2);
}

TEST_F(SpinWait, AWakeAfterParkingEndsTheWait) {
  CountingGate gate(false);  // the machine is busy: no spinning
  SpinThenPark waiter(settings, gate, &fake_now);
  open_window(waiter);
  Flag flag;
  std::thread waker([&] {
    while (flag.parks == 0) std::this_thread::yield();
    flag.raise();
  });
  EXPECT_FALSE(waiter.wait([&] { return flag.set.load(); }, [&] { flag.park(); }));
  waker.join();
  EXPECT_EQ(flag.parks, 1);
  EXPECT_EQ(gate.asked, 1);
  EXPECT_EQ(gate.held, 0);
}

// ---- one spinner among the receivers of a queue ----

using IntReceiver = zelkor::core::BlockingReceiver<int>;
using IntSender = zelkor::core::BlockingSender<int>;

using zelkor::test::asleep;

// A receiver blocked in recv on a thread of its own: the constructor returns
// once that thread sleeps (its only blocking point is the queue's), so a
// send that follows must wake it. Its item is waited for with a bound;
// past the bound the test fails and a last send frees the thread.
class Sleeper {
 public:
  Sleeper(IntReceiver rx, IntSender tx) : tx_(std::move(tx)) {
    thread_ = std::thread([this, rx]() mutable {
      tid_ = gettid();
      result_.set_value(rx.recv());
    });
    const auto limit = std::chrono::steady_clock::now() + zelkor::test::kDeadline;
    while ((tid_ == 0 || !asleep(tid_)) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  }
  ~Sleeper() { thread_.join(); }

  std::optional<int> item() {
    if (future_.wait_for(zelkor::test::kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the sleeping receiver was never woken";
      tx_.send(-1);
      return std::nullopt;
    }
    return future_.get();
  }

 private:
  IntSender tx_;
  std::promise<std::optional<int>> result_;
  std::future<std::optional<int>> future_ = result_.get_future();
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

TEST_F(SpinWait, OnlyOneReceiverOfAQueueSpinsTheOthersParkWithoutAskingTheMachine) {
  auto [tx, rx] = zelkor::core::make_blocking_queue<int>();
  IntReceiver other = rx;
  CountingGate machine(true);
  OneSpinnerGate<IntReceiver> gate(rx, machine);
  OneSpinnerGate<IntReceiver> other_gate(other, machine);
  SpinThenPark waiter(settings, other_gate, &fake_now);
  open_window(waiter);

  ASSERT_TRUE(gate.admit());  // this receiver spins
  int parks = 0;
  EXPECT_FALSE(waiter.wait([] { return false; }, [&] { ++parks; }));
  EXPECT_EQ(parks, 1);
  EXPECT_EQ(machine.asked, 1);  // only the spinner's admission
  gate.release();
  EXPECT_EQ(machine.held, 0);

  // Given back, the claim goes to the next receiver that asks.
  ASSERT_TRUE(other_gate.admit());
  EXPECT_FALSE(gate.admit());
  other_gate.release();
  // A machine that refuses leaves the claim free.
  CountingGate busy(false);
  OneSpinnerGate<IntReceiver> refused(rx, busy);
  EXPECT_FALSE(refused.admit());
  EXPECT_TRUE(gate.admit());
  gate.release();
}

// The send that finds a spinner wakes nobody: whatever way the spin ends,
// every item still reaches a receiver, and sleepers are woken for the rest.
TEST(OneSpinnerPerQueue, NoItemIsLeftBehindWhateverWayTheSpinEnds) {
  using zelkor::test::kDeadline;
  {
    // The spin runs out after the send counted on it: the spinner finds the
    // item when it looks under the lock before sleeping.
    auto [tx, rx] = zelkor::core::make_blocking_queue<int>();
    ASSERT_TRUE(rx.try_claim_spin());
    tx.send(1);
    rx.release_spin();
    EXPECT_EQ(rx.recv_for(kDeadline), 1);
  }
  {
    // Two sends while one receiver spins and another sleeps: the first is
    // the spinner's, the second wakes the sleeper.
    auto [tx, rx] = zelkor::core::make_blocking_queue<int>();
    Sleeper sleeper(rx, tx);
    ASSERT_TRUE(rx.try_claim_spin());
    tx.send(1);
    tx.send(2);
    // Woken by the second send, the sleeper may take either item.
    const std::optional<int> caught = rx.try_recv();
    rx.release_spin();
    const std::optional<int> woken = sleeper.item();
    ASSERT_TRUE(caught && woken);
    EXPECT_EQ(*caught + *woken, 3);
  }
  {
    // Two spins in turn each had a send count on them (the first claim
    // taken by its send, then a second spinner's): the receiver that takes
    // one item and gives the claim back wakes a sleeper for the other.
    auto [tx, rx] = zelkor::core::make_blocking_queue<int>();
    Sleeper sleeper(rx, tx);
    ASSERT_TRUE(rx.try_claim_spin());
    tx.send(1);
    ASSERT_TRUE(rx.try_claim_spin());
    tx.send(2);
    EXPECT_EQ(rx.try_recv(), 1);
    rx.release_spin();
    EXPECT_EQ(sleeper.item(), 2);
  }
  {
    // Once the claim is given back, sends wake sleepers again.
    auto [tx, rx] = zelkor::core::make_blocking_queue<int>();
    Sleeper sleeper(rx, tx);
    ASSERT_TRUE(rx.try_claim_spin());
    rx.release_spin();
    tx.send(7);
    EXPECT_EQ(sleeper.item(), 7);
  }
}

// ---- the machine sample and the settings ----

TEST(SpinGate, RunningThreadsComeFromTheLoadAverageText) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> running;
  } cases[] = {
      {"0.43 3.15 5.03 2/345 12345\n", 2},
      {"11.76 10.97 8.63 13/387 16193", 13},
      {"0.00 0.00 0.00 0/1 1", 0},
      {"0.43 3.15 5.03 /345 12345", std::nullopt},
      {"0.43 3.15 5.03 x/345 12345", std::nullopt},
      {"0.43 3.15 5.03", std::nullopt},
      {"0.43 3.15 5.03 99999999999/1 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_running_threads(c.text), c.running) << c.text;
}

TEST(SpinGate, SpinnersMustFitTheIdleProcessorsAndHalfTheMachine) {
  struct Case {
    std::uint32_t spinners, others, processors;
    bool fit;
  } cases[] = {
      {1, 1, 8, true},  {4, 1, 8, true},  {5, 1, 8, false},  // at most half
      {3, 5, 8, true},  {4, 5, 8, false}, {1, 8, 8, false},  // busy machine
      {1, 1, 2, true},  {2, 0, 2, false}, {1, 1, 1, false},  // small machines
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spinners_fit(c.spinners, c.others, c.processors), c.fit)
        << c.spinners << " spinners, " << c.others << " others, " << c.processors << " processors";
  }
}

TEST(SpinGate, TheBusiestRecentSampleCountsFromTheFirstOneOn) {
  constexpr std::uint32_t kUnreadable = RecentLoad::kUnreadable;
  RecentLoad recent;
  struct Step {
    std::uint32_t sample, busiest;
  } steps[] = {
      {2, 2},  // the first sample counts alone
      {1, 2},  {5, 5}, {1, 5}, {1, 5},
      {1, 5},                                  // the 5 is the oldest kept
      {1, 1},                                  // and now gone
      {kUnreadable, kUnreadable}, {0, kUnreadable}, {0, kUnreadable}, {0, kUnreadable},
      {0, 0},  // an unreadable sample refuses until it has aged out
  };
  for (const Step& step : steps) EXPECT_EQ(recent.record(step.sample), step.busiest) << "sample " << step.sample;
}

TEST(SpinSettings, WindowComesFromMicrosecondsWithOffAndALimit) {
  struct Case {
    const char* text;
    Duration window;
  } cases[] = {
      {nullptr, SpinSettings::kDefaultWindow},
      {"0", 0ns},
      {"off", 0ns},
      {" 250 ", 250us},
      {"5000000", SpinSettings::kLongestWindow},
      {"-5", SpinSettings::kDefaultWindow},
      {"fast", SpinSettings::kDefaultWindow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpinSettings::parse(c.text).max_window, c.window) << (c.text ? c.text : "(unset)");
  }
  EXPECT_FALSE(SpinSettings::parse("off").enabled());
}

// ---- event loops that spin while idle ----

// Another thread hands the loop work one piece at a time, waiting for each
// to be done: every hand-off lands whether the loop spins or sleeps then.
TEST(SpinningLoop, RunsEveryHandOffFromAnotherThreadAndStopsWhenAsked) {
  EventLoop loop;
  std::atomic<int> done{0};
  std::atomic<bool> failed{false};
  std::thread feeder([&] {
    for (int i = 0; i < 2000 && !failed; ++i) {
      asio::post(loop.executor(), [&] { ++done; });
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (done.load() <= i) {
        if (std::chrono::steady_clock::now() > limit) failed = true;
        if (failed) break;
        if (i % 3 == 0) std::this_thread::sleep_for(50us);  // let the loop park now and then
      }
    }
    loop.stop();
  });
  // Keeps the loop from running out of work while the feeder is between posts.
  auto guard = asio::make_work_guard(loop.executor());
  loop.run();
  feeder.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(done, 2000);
}

// A loop spinning on a clock that stands still never parks: whatever it
// sees, it saw by looking at its context during the spin. A loop that missed
// it is stopped by the other thread after the test's bound.
void stop_spinning_loop(asio::io_context& ctx) {
  ctx.stop();
  zelkor::runtime::detail::count_wake_for(ctx);
}

TEST_F(SpinWait, ASpinningLoopNoticesASocketThatBecomesReadable) {
  asio::io_context ctx{1};
  asio::local::stream_protocol::socket reader(ctx), writer(ctx);
  asio::local::connect_pair(reader, writer);
  CountingGate gate(true);
  SpinThenPark idle(settings, gate, &fake_now);
  open_window(idle);
  char byte = 0;
  std::atomic<bool> read{false};
  reader.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, std::size_t n) {
    read = !ec && n == 1;
    ctx.stop();
  });
  std::thread other([&] {
    const auto limit = std::chrono::steady_clock::now() + zelkor::test::kDeadline;
    // Written once the loop spins (it has asked the gate), from this thread.
    while (gate.asked == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    const char x = 'x';
    EXPECT_EQ(::write(writer.native_handle(), &x, 1), 1);
    while (!read && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    if (!read) stop_spinning_loop(ctx);
  });
  zelkor::runtime::detail::run_spinning_when_idle(ctx, idle, zelkor::runtime::detail::wake_count_of(ctx));
  other.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(gate.held, 0);
}

// With no polls of its own, the spinning loop sees each hand-off through a
// queue by the count of wakes, including the wake that ends the queue.
TEST_F(SpinWait, ASpinningLoopTakesEveryHandOffByTheCountOfWakes) {
  asio::io_context ctx{1};
  CountingGate gate(true);
  SpinThenPark idle(settings, gate, &fake_now);
  open_window(idle);
  auto [tx, rx] = unbounded_queue<int>();
  std::atomic<int> received{0};
  asio::co_spawn(
      ctx,
      [](Receiver<int> items, std::atomic<int>& last) -> Async<void> {
        while (std::optional<int> item = co_await items.recv()) last = *item;
        last = -1;
      }(std::move(rx), received),
      asio::detached);
  constexpr int kHandOffs = 100;
  std::atomic<bool> failed{false};
  std::thread feeder([&, tx = std::move(tx)]() mutable {
    const auto limit = std::chrono::steady_clock::now() + zelkor::test::kDeadline;
    for (int i = 1; i <= kHandOffs && !failed; ++i) {
      tx.send_now(i);
      // Yields while it waits: the loop never parks here, so on a crowded
      // core it runs only when this thread gives up its turn.
      while (received != i && !failed) {
        std::this_thread::yield();
        failed = std::chrono::steady_clock::now() > limit;
      }
    }
    tx.reset();
    while (received != -1 && !failed) {
      std::this_thread::yield();
      failed = std::chrono::steady_clock::now() > limit;
    }
    if (failed) stop_spinning_loop(ctx);
  });
  zelkor::runtime::detail::run_spinning_when_idle(ctx, idle, zelkor::runtime::detail::wake_count_of(ctx),
                                                  std::numeric_limits<unsigned>::max());
  feeder.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(received, -1);
  EXPECT_EQ(gate.held, 0);
}

}  // namespace
