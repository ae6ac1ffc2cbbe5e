// Spin, then park: the adaptive window, the wait itself (on a clock the test
// moves and a gate it controls, so nothing depends on timing), the machine
// sample's parsing, the settings, and event loops that spin while idle.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/event_loop.hpp"
#include "runtime/spin_wait.hpp"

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

}  // namespace
