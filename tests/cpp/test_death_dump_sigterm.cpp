// The SIGTERM loop: the bounded lock attempt, the disposition it keeps and
// puts back, and, in forked children, the whole path from the signal to the
// dump file and the process ending by SIGTERM.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "async_test_support.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/base/state_cell.hpp"
#include "worker/death_dump/dump_writer.hpp"
#include "worker/death_dump/sigterm_loop.hpp"
#include "worker_dirs.hpp"

namespace zelkor::worker::death_dump {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using runtime::Async;

// Checks the SIGTERM dump in two settings. In the test process, coroutines race over one
// WorkerStateCell to show how the lock wait behaves, and the process-wide SIGTERM disposition is
// compared before, during and after a loop runs. In forked children the loop receives real
// signals, because a SIGTERM that ends the process would take the test runner with it. The
// children inherit the dump directory through ZELKOR_DEATH_DUMP_DIR, and the parent reads back
// what they left there.
constexpr const char* kAddress = "tcp://127.0.0.1:4444";

std::shared_ptr<WorkerStateCell> new_state() {
  return std::make_shared<WorkerStateCell>(core::WorkerAddress(kAddress), 1, core::worker::SpillSettings{});
}

// The handler a test installs to see whether SIGTERM's disposition is back.
void marker_handler(int) {}

// A null new action makes sigaction a pure query, so calling this in the middle of a test changes
// nothing.
struct sigaction current_sigterm() {
  struct sigaction sa {};
  ::sigaction(SIGTERM, nullptr, &sa);
  return sa;
}

// Installs the marker handler for the test's duration.
class MarkedSigterm {
 public:
  MarkedSigterm() {
    // Zeroed so that sa_flags lacks SA_SIGINFO and sa_handler is the member in use.
    struct sigaction sa {};
    sa.sa_handler = marker_handler;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &saved_);
  }
  ~MarkedSigterm() { ::sigaction(SIGTERM, &saved_, nullptr); }
  static bool in_place() { return current_sigterm().sa_handler == marker_handler; }

 private:
  struct sigaction saved_ {};
};

// The guard lives in the coroutine's frame, so the lock is held through the sleep and released
// when the coroutine ends or its frame is destroyed. The state is taken by reference and must
// outlive the coroutine.
Async<void> keep_locked(WorkerStateCell& state, std::chrono::milliseconds how_long) {
  auto guard = co_await state.lock();
  co_await runtime::sleep_for(how_long);
}

TEST(SigtermDump, TheLockIsTriedForFiftyMillisecondsWhileOtherLoopsRun) {
  auto state = new_state();
  std::optional<json::value> free_dump, busy_dump;
  int ticks = 0;
  // Closures of coroutines must outlive them: named, in the outer frame.
  auto attempt = [&]() -> Async<void> {
    busy_dump = co_await build_best_effort_dump(kAddress, *state, DumpSnapshot{}, DumpCounters{});
  };
  auto ticker = [&]() -> Async<void> {
    // Never finishes, so the race can only be won by the attempt.
    for (;;) {
      ++ticks;
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
  };
  test::run_bounded([&]() -> Async<void> {
    // Runs before the race starts, while nobody holds the lock.
    free_dump = co_await build_best_effort_dump(kAddress, *state, DumpSnapshot{}, DumpCounters{});
    std::vector<Async<void>> loops;
    // Listed ahead of the attempt so that it can take the lock first; its hour of sleep far
    // exceeds the attempt's wait.
    loops.push_back(keep_locked(*state, std::chrono::hours(1)));
    loops.push_back(attempt());
    loops.push_back(ticker());
    co_await runtime::race(std::move(loops));
  }());
  ASSERT_TRUE(free_dump && busy_dump);
  EXPECT_EQ(free_dump->as_object().at("state_lock_acquired"), true);
  EXPECT_TRUE(free_dump->as_object().contains("state"));
  const auto& busy = busy_dump->as_object();
  EXPECT_EQ(busy.at("state_lock_acquired"), false);
  // 50'000'000 ns is 50 ms. It is only a lower bound, as a busy machine may wake the waiter later.
  EXPECT_GE(busy.at("state_lock_wait_ns").as_uint64(), 50'000'000u);
  EXPECT_EQ(busy.at("worker"), kAddress);
  EXPECT_FALSE(busy.contains("state"));
  // A second tick needs the ticker to resume from its sleep, which it could not do if the lock
  // wait blocked the thread.
  EXPECT_GT(ticks, 1);
}

TEST(SigtermDump, AWaitCutShortByTheRaceStillGivesADump) {
  auto state = new_state();
  std::optional<json::value> dump;
  auto attempt = [&]() -> Async<void> {
    dump = co_await build_best_effort_dump(kAddress, *state, DumpSnapshot{}, DumpCounters{});
  };
  test::run_bounded([&]() -> Async<void> {
    // Held in the outer frame, so the lock stays taken for the whole race.
    auto holder = state->try_lock();
    std::vector<Async<void>> loops;
    loops.push_back(attempt());
    // Wins the race after one yield, long before the lock wait would run out. The closure captures
    // nothing, so its coroutine does not depend on the temporary.
    loops.push_back([]() -> Async<void> { co_await runtime::yield_now(); }());
    co_await runtime::race(std::move(loops));
  }());
  // Set only if the attempt got as far as its assignment; one dropped in the middle of its wait
  // would leave this empty.
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->as_object().at("state_lock_acquired"), false);
}

TEST(SigtermDump, CountersAreCopiedFromTheWorkersMetrics) {
  WorkerIoMetrics m;
  m.serialize_ns = 1;
  m.bytes_sent = 2;
  m.bytes_received = 3;
  m.send_count = 4;
  m.send_ns = 5;
  // Matches no value expected below, so a counter filled from keys_sent by mistake would show.
  m.keys_sent = 99;
  // Gives 10, 20 and so on up to 60: distinct values reveal swapped slots, and their sum is the
  // 210 expected of gauge_sum.
  for (std::size_t i = 0; i < m.in_flight.size(); ++i) m.in_flight[i] = 10 * (i + 1);
  const DumpCounters c = take_counters(m);
  EXPECT_EQ(c.send_serialize_ns, 1u);
  EXPECT_EQ(c.send_bytes, 2u);
  EXPECT_EQ(c.counter_bytes_received, 3u);
  EXPECT_EQ(c.send_count, 4u);
  EXPECT_EQ(c.send_ns, 5u);
  EXPECT_EQ(c.gauges, (std::array<std::uint64_t, 6>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(c.gauge_sum, 210u);

  const DumpSnapshot s = take_snapshot(77);
  EXPECT_EQ(s.timestamp_ns, 77u);
  EXPECT_EQ(s.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_GE(s.inbound_in_flight_bytes, 0);
  EXPECT_FALSE(s.allocator || s.cgroup);
}

// Runs the loop beside a probe that looks at SIGTERM's disposition while the
// loop runs; the race ends with the probe.
bool marker_seen_while_running(bool enabled) {
  auto state = new_state();
  auto metrics = std::make_shared<WorkerIoMetrics>();
  bool seen = false;
  auto probe = [&]() -> Async<void> {
    // Gives the loop turns to install its handler; looking at once could still find the marker.
    co_await test::yield_a_while();
    seen = MarkedSigterm::in_place();
  };
  test::run_bounded([&]() -> Async<void> {
    std::vector<Async<void>> loops;
    // With enabled false the loop must stay pending: returning at once could end the race before
    // the probe looked, leaving seen false.
    loops.push_back(sigterm_dump_loop(enabled, core::WorkerAddress(kAddress), state, metrics));
    loops.push_back(probe());
    co_await runtime::race(std::move(loops));
  }());
  return seen;
}

TEST(SigtermDump, TheDispositionIsTakenOnlyByANetworkWorkerAndPutBackAfterwards) {
  MarkedSigterm marked;
  EXPECT_TRUE(marker_seen_while_running(false)) << "an in-process worker leaves SIGTERM alone";
  EXPECT_TRUE(MarkedSigterm::in_place());
  EXPECT_FALSE(marker_seen_while_running(true)) << "a network worker takes SIGTERM over";
  EXPECT_TRUE(MarkedSigterm::in_place()) << "and gives it back when its race ends";
}

TEST(SigtermDump, WithSeveralHoldsTheLastOnePutsTheDispositionBack) {
  MarkedSigterm marked;
  std::optional<SigtermDispositionHold> first(std::in_place);
  ::signal(SIGTERM, SIG_IGN);  // as a handler installed by the first loop would
  // Taken while SIG_IGN is in force. The marker must still come back at the end, so this hold may
  // not replace what the first one saved.
  std::optional<SigtermDispositionHold> second(std::in_place);
  second.reset();
  EXPECT_EQ(current_sigterm().sa_handler, SIG_IGN) << "the first loop still handles SIGTERM";
  first.reset();
  EXPECT_TRUE(MarkedSigterm::in_place());
}

// ---- the whole path, in forked children ----

class SigtermDumpChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // A "fast" child is a plain fork that shares this fixture's directory. The "threadsafe" style
    // would run the test binary again, with a fixture and TempDir of its own, and the parent would
    // look in the wrong place.
    GTEST_FLAG_SET(death_test_style, "fast");
    ::setenv("ZELKOR_DEATH_DUMP_DIR", dir.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZELKOR_DEATH_DUMP_DIR"); }

  std::vector<fs::path> dumps() const {
    std::vector<fs::path> out;
    // A child that wrote nothing may not have created the directory; an empty list then fails the
    // count check instead of the iterator throwing.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }
  static json::object read_dump(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str()).as_object();
  }

  test::TempDir tmp;
  // Declared after tmp because its initializer uses it. Only the path is formed here; creating the
  // directory is left to the writer.
  fs::path dir = tmp.path() / "dumps";
};

// The child's whole life: the loop, optionally a task that holds the state
// lock, and two SIGTERMs sent to itself. Never returns.
[[noreturn]] void child_receives_two_sigterms(bool lock_held) {
  auto state = new_state();
  auto metrics = std::make_shared<WorkerIoMetrics>();
  runtime::EventLoop loop;
  runtime::spawn(loop.executor(), sigterm_dump_loop(true, core::WorkerAddress(kAddress), state, metrics));
  if (lock_held) runtime::spawn(loop.executor(), keep_locked(*state, std::chrono::hours(1)));
  runtime::spawn(loop.executor(), []() -> Async<void> {
    // Lets the tasks spawned earlier take their first turn, so the handler is in place, and the
    // lock taken if asked for, before the signals go out.
    co_await runtime::yield_now();
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGTERM);
    // Keeps the child alive while the dump is written, but bounded, so a signal without effect
    // shows as exit code 3 and not as a hang.
    co_await runtime::sleep_for(test::kDeadline);
    ::_exit(3);  // the signal did not end the process
  }());
  loop.run();
  ::_exit(4);
}

TEST_F(SigtermDumpChild, TwoSigtermsGiveOneFullDumpAndEndTheProcessBySignal) {
  // The pattern is matched against the child's standard error. The brace is escaped because it has
  // a meaning of its own in regular expressions.
  EXPECT_EXIT(child_receives_two_sigterms(false), ::testing::KilledBySignal(SIGTERM),
              "ZELKOR_WORKER_SIGTERM_DUMP \\{");
  const auto files = dumps();
  ASSERT_EQ(files.size(), 1u);
  const auto dump = read_dump(files[0]);
  EXPECT_EQ(dump.at("state_lock_acquired"), true);
  EXPECT_EQ(dump.at("worker"), kAddress);
  EXPECT_EQ(dump.at("dump_path").as_string(), files[0].string());
  EXPECT_TRUE(dump.contains("state"));
}

TEST_F(SigtermDumpChild, ALockHeldForLongerThanFiftyMillisecondsGivesTheMinimalDump) {
  // An empty pattern accepts any standard error, so the content is judged from the file alone.
  EXPECT_EXIT(child_receives_two_sigterms(true), ::testing::KilledBySignal(SIGTERM), "");
  const auto files = dumps();
  ASSERT_EQ(files.size(), 1u);
  const auto dump = read_dump(files[0]);
  EXPECT_EQ(dump.at("state_lock_acquired"), false);
  // Parsing stores a number this small as a signed integer, so as_uint64 would throw here;
  // to_number converts.
  EXPECT_GE(dump.at("state_lock_wait_ns").to_number<std::uint64_t>(), 50'000'000u);
  EXPECT_FALSE(dump.contains("state"));
}

TEST_F(SigtermDumpChild, TheReRaiseEndsTheProcessEvenWithSigtermIgnoredAndBlocked) {
  // An ignored signal is discarded and a blocked one stays pending, so reraise_sigterm has to
  // overcome both. The changes are made in the child and do not touch the parent.
  EXPECT_EXIT(
      {
        ::signal(SIGTERM, SIG_IGN);
        sigset_t term;
        ::sigemptyset(&term);
        ::sigaddset(&term, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
        reraise_sigterm();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace zelkor::worker::death_dump
