// The heartbeat loop on a worker's event loop, over a fake system root and
// a fake clock: its record, its kicks, its resumptions, its memory jobs and
// its end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "async_test_support.hpp"
#include "fake_scheduler.hpp"
#include "comm/framing/stream_io.hpp"
#include "core/observe/log.hpp"
#include "core/wire/messages/scheduler_message.hpp"
#include "proc_fixture.hpp"
#include "runtime/event_loop.hpp"
#include "worker/heartbeat/heartbeat_loop.hpp"
#include "worker_dirs.hpp"
#include "worker_fixture.hpp"
#include "core/worker/table_setup.hpp"

using zelkor::core::worker::testing::tables_for_setup;

using namespace zelkor;
using namespace zelkor::worker;
using namespace zelkor::worker::heartbeat;
using namespace std::chrono_literals;
using core::worker::test_support::LogCapture;

namespace {

// Replaces the real garbage collector with a counter. collect is const in the interface it
// overrides, so the counter is mutable, and it is atomic so that a collection may run on another
// thread than the test that polls it.
class CountingCollector final : public malloc_trim::GarbageCollector {
 public:
  core::Result<std::uint64_t> collect() const override {
    calls.fetch_add(1);
    return 0;
  }
  mutable std::atomic<int> calls{0};
};

// Records the size of each list of instructions a step hands over.
class RecordingRunner final : public InstructionRunner {
 public:
  runtime::Async<void> execute_instructions(core::worker::Instructions instructions) override {
    // Both roads push into the same vector, so a test sees one entry per list handed over without
    // knowing which road the heartbeat took.
    carried_out.push_back(instructions.size());
    co_return;
  }
  bool execute_at_once(core::worker::Instructions& instructions) override {
    // The size has to be read before the clear below, or each entry would be 0. The emptied list
    // together with true tells the caller that nothing is left to carry out.
    carried_out.push_back(instructions.size());
    instructions.clear();
    return true;
  }
  bool at_once(const core::worker::Instructions&) const override { return true; }
  std::vector<std::size_t> carried_out;
};

class HeartbeatLoopTest : public ::testing::Test {
 protected:
  // Sets the baseline that the first tick is compared with, so it must be in place before start.
  // An interface entry gives received bytes, then sent bytes; a disk entry gives sectors read,
  // then sectors written. Only vda is registered as a block device, which marks vda1 as a
  // partition.
  HeartbeatLoopTest() {
    std::tie(outbound_tx, outbound_rx) = runtime::unbounded_queue<OutboundMessage>();
    std::tie(kick_tx, kick_rx) = runtime::unbounded_queue<std::monostate>();
    root.net_dev({{"lo", 500, 500}, {"eth0", 10000, 20000}});
    root.diskstats({{"vda", 100, 200}, {"vda1", 100, 200}});
    root.block_device("vda");
  }

  // Builds fresh inputs over the fixture's shared state, queues and clock; a test may change a
  // field before moving them into a Heartbeat. The clock closure captures this and reads fake_now
  // at each call, so moving fake_now is enough to advance time. The trim settings are parsed from
  // a lookup that finds nothing, which keeps the test process's environment out.
  HeartbeatInputs inputs() {
    return HeartbeatInputs{
        .stepper = Stepper{*state, kick_tx, runner, stop},
        .shared_metrics = io,
        .outbound_tx = outbound_tx,
        .address = core::WorkerAddress("tcp://127.0.0.1:9"),
        .nthreads = 2,
        .collector = collector,
        .trim_settings = malloc_trim::TrimSettings::parse([](const char*) { return std::nullopt; }),
        .system_root = root.path(),
        .clock = [this] { return fake_now; },
    };
  }

  // The record of the next queued heartbeat.
  core::WorkerMetrics next_heartbeat() {
    // Does not wait, so the tick that produces the record must have finished. Each call takes one
    // message off the queue, hence successive calls give the records in tick order. With an empty
    // queue the expectation fails and an empty record comes back, which avoids reading a missing
    // message.
    auto msg = outbound_rx.try_recv();
    EXPECT_TRUE(msg.has_value());
    if (!msg) return {};
    auto& scheduler = std::get<core::SchedulerMessage>(*msg);
    auto& hb = std::get<core::to_scheduler::Heartbeat>(scheduler);
    EXPECT_EQ(hb.worker, core::WorkerAddress("tcp://127.0.0.1:9"));
    return hb.metrics;
  }

  // Drains the queue while counting, so each call gives only the kicks sent since the previous
  // call.
  std::size_t kicks() {
    std::size_t n = 0;
    while (kick_rx.try_recv()) ++n;
    return n;
  }

  void set_limit(std::optional<std::uint64_t> limit) {
    // This is a plain function and cannot await the lock, so it must be called when nobody else
    // holds it, as between ticks. The ASSERT macros return from this function only; the calling
    // test goes on after a failure here.
    auto guard = state->try_lock();
    ASSERT_TRUE(guard.has_value());
    tables_for_setup(*(*guard)).memory_limit = limit;
  }

  test::ProcRoot root;
  std::shared_ptr<WorkerStateCell> state =
      std::make_shared<WorkerStateCell>(core::WorkerAddress("tcp://127.0.0.1:9"), 2, core::worker::SpillSettings{});
  std::shared_ptr<WorkerIoMetrics> io = std::make_shared<WorkerIoMetrics>();
  runtime::Sender<OutboundMessage> outbound_tx;
  runtime::Receiver<OutboundMessage> outbound_rx;
  runtime::Sender<std::monostate> kick_tx;
  runtime::Receiver<std::monostate> kick_rx;
  std::shared_ptr<CountingCollector> collector = std::make_shared<CountingCollector>();
  std::pair<runtime::Sender<Kick>, runtime::Receiver<Kick>> stop_queue = runtime::unbounded_queue<Kick>();
  // Built from the sender in stop_queue, so stop_queue must stay declared above it: members are
  // initialised in declaration order.
  StopSignal stop{core::WorkerAddress("tcp://127.0.0.1:9"), stop_queue.first};
  RecordingRunner runner;
  // A reference to the runner's own vector, so clearing it in a test clears the runner's record
  // too.
  std::vector<std::size_t>& carried_out = runner.carried_out;
  Clock::time_point fake_now{};
};

}  // namespace

TEST_F(HeartbeatLoopTest, RatesFromTheSystemRootAndCountersSinceTheLastTick) {
  test::run_bounded([&]() -> runtime::Async<void> {
    Heartbeat hb(inputs());
    // start takes the first readings; the rates of the first tick are differences against them.
    co_await hb.start();

    // Two seconds later: 2000 more bytes out and 1000 in on eth0, 8 sectors
    // written on the disk, 500 bytes of them written by this process's
    // framed connections; and logical traffic of the worker.
    root.net_dev({{"lo", 500, 500}, {"eth0", 11000, 22000}});
    root.diskstats({{"vda", 100, 208}, {"vda1", 100, 208}});
    // This counter is shared by the whole process. Adding to it after start makes the difference
    // exactly 500, whatever earlier tests left in it.
    comm::framing::STREAM_BYTES_WRITTEN.fetch_add(500);
    io->bytes_sent.fetch_add(4000);
    {
      // The block ends the lock's scope before the tick, which needs the same state for its
      // record.
      auto s = co_await state->lock();
      tables_for_setup(*s).recv_bytes += 1000;
      tables_for_setup(*s).spill_bytes += 6000;
    }
    fake_now += 2s;
    CO_ASSERT_TRUE(co_await hb.tick());
  }());
  const core::WorkerMetrics m = next_heartbeat();
  // Sent bytes went from 20000 to 22000 in 2 s, so 1000 per second. Received went from 10000 to
  // 11000, so 500. The loopback figures did not change.
  EXPECT_DOUBLE_EQ(m.send_bandwidth, 1000.0);
  EXPECT_DOUBLE_EQ(m.recv_bandwidth, 500.0);
  // Of the 2000 bytes sent, 500 went through framed connections, which leaves 1500 over 2 s.
  EXPECT_DOUBLE_EQ(m.external_send_bandwidth, 750.0);
  // 8 sectors of 512 bytes are 4096 bytes, over 2 s. Adding the partition's identical 8 sectors
  // would give 4096.0 here.
  EXPECT_DOUBLE_EQ(m.device_write_bandwidth, 2048.0);  // the partition is not counted again
  EXPECT_DOUBLE_EQ(m.device_read_bandwidth, 0.0);
  EXPECT_DOUBLE_EQ(m.logical_send_bandwidth, 2000.0);
  EXPECT_DOUBLE_EQ(m.logical_recv_bandwidth, 500.0);
  EXPECT_DOUBLE_EQ(m.spill_bandwidth, 3000.0);
  EXPECT_DOUBLE_EQ(m.unspill_bandwidth, 0.0);
  EXPECT_EQ(m.bytes_sent, 4000u);
  EXPECT_GT(m.memory_bytes, 0u);
  EXPECT_GT(m.timestamp_ns, 0u);
  // No cgroup in the fake root.
  EXPECT_EQ(m.cgroup_current_bytes, 0u);
  EXPECT_EQ(m.cgroup_memory_max, 0u);
  EXPECT_FALSE(m.paused);
}

TEST_F(HeartbeatLoopTest, CountersThatWentDownAndNoElapsedTimeGiveZeroRates) {
  test::run_bounded([&]() -> runtime::Async<void> {
    Heartbeat hb(inputs());
    co_await hb.start();
    root.net_dev({{"eth0", 5, 5}});  // lo gone, eth0 reset
    fake_now += 1s;
    CO_ASSERT_TRUE(co_await hb.tick());
    root.net_dev({{"eth0", 1005, 5}});
    // Received bytes rose by 1000 since the previous tick but the elapsed time is 0, so the rate
    // has to be 0 and not the result of a division by zero.
    CO_ASSERT_TRUE(co_await hb.tick());  // the clock did not move
  }());
  // The record of the first tick: eth0 fell from 20000 sent bytes to 5, and an unsigned difference
  // without a floor would wrap to a huge rate.
  EXPECT_DOUBLE_EQ(next_heartbeat().send_bandwidth, 0.0);
  const auto m = next_heartbeat();
  EXPECT_DOUBLE_EQ(m.recv_bandwidth, 0.0);
  EXPECT_DOUBLE_EQ(m.send_bandwidth, 0.0);
}

TEST_F(HeartbeatLoopTest, NoLimitNoKickAndPausedKicksEveryTick) {
  test::run_bounded([&]() -> runtime::Async<void> {
    Heartbeat hb(inputs());
    co_await hb.start();
    CO_ASSERT_TRUE(co_await hb.tick());
    // Kept in a local because kicks() empties the queue: a second call would give 0.
    const std::size_t running_kicks = kicks();
    CO_ASSERT_EQ(running_kicks, 0u);

    set_limit(1);  // any process is above one byte: pauses
    CO_ASSERT_TRUE(co_await hb.tick());
    CO_ASSERT_TRUE(co_await hb.tick());
    // Two ticks gave two kicks, so the kick is repeated while the worker stays paused and is not
    // tied to the moment of pausing.
    const std::size_t paused_kicks = kicks();
    CO_ASSERT_EQ(paused_kicks, 2u);

    // The kick queue closed: the tick goes on.
    kick_rx = runtime::Receiver<std::monostate>{};
    CO_ASSERT_TRUE(co_await hb.tick());
  }());
  // Four ticks left four records: the one before the limit was set, then three paused ones. The
  // last shows that a tick still reports when its kick cannot be delivered.
  EXPECT_FALSE(next_heartbeat().paused);
  EXPECT_TRUE(next_heartbeat().paused);
  EXPECT_TRUE(next_heartbeat().paused);
  EXPECT_TRUE(next_heartbeat().paused);
}

TEST_F(HeartbeatLoopTest, ResumingCarriesOutTheStartedTasks) {
  test::run_bounded([&]() -> runtime::Async<void> {
    Heartbeat hb(inputs());
    co_await hb.start();
    set_limit(1);
    // The worker has to be paused before the tasks arrive, so that they are held back and the
    // later tick has something to start.
    CO_ASSERT_TRUE(co_await hb.tick());
    {
      auto s = co_await state->lock();
      for (const char* key : {"a", "b", "c"}) {
        core::worker::events::ComputeTask task;
        task.key = core::TaskKey(key);
        task.run_spec = core::SharedBytes(std::string_view("payload"));
        CO_ASSERT_TRUE(core::worker::test_support::drive(*s, std::move(task), 1).has_value());
      }
    }
    // Drops what the pausing tick may have handed over, so that the checks below see the resuming
    // tick alone.
    carried_out.clear();
    // A limit of 2^50 bytes lies far above what the test process uses, so this tick finds the
    // pressure gone and resumes.
    set_limit(std::uint64_t{1} << 50);
    CO_ASSERT_TRUE(co_await hb.tick());
  }());
  // The started tasks come as one list from one tick. Its length is only bounded from below, since
  // the test does not fix how many of the three tasks start together.
  ASSERT_EQ(carried_out.size(), 1u);
  EXPECT_GE(carried_out[0], 1u);
}

TEST_F(HeartbeatLoopTest, PressureStartsOneCollectionPerInterval) {
  auto in = inputs();
  // Switched on here because the settings parsed from an empty environment do not turn it on; it
  // must be set before the inputs are moved.
  in.trim_settings.gc_on_pressure = true;
  test::run_bounded([&]() -> runtime::Async<void> {
    Heartbeat hb(std::move(in));
    co_await hb.start();
    set_limit(1);
    // All three ticks are under pressure but lie only a second apart, within one collection
    // interval, so two of them must not start a collection.
    for (int i = 0; i < 3; ++i) {
      fake_now += 1s;
      CO_ASSERT_TRUE(co_await hb.tick());
    }
    // The collection may finish after the tick returns, so this polls for it, at most 2000 times 5
    // ms, or 10 s, and stops at the first call seen.
    for (int i = 0; i < 2000 && collector->calls.load() == 0; ++i) co_await runtime::sleep_for(5ms);
  }());
  EXPECT_EQ(collector->calls.load(), 1);
}

TEST_F(HeartbeatLoopTest, ContainerFiguresAreReportedAndLogged) {
  // The process's cgroup is /w and the mount table puts the cgroup2 hierarchy at /sys/fs/cgroup,
  // so the figures are looked up under sys/fs/cgroup/w. The three paths must agree or no container
  // is found.
  root.write("proc/self/cgroup", "0::/w\n");
  root.write("proc/self/mountinfo", "30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  root.write("sys/fs/cgroup/w/memory.current", "3000000000\n");
  root.write("sys/fs/cgroup/w/memory.stat", "active_file 500000000\ninactive_file 500000000\n");
  root.write("sys/fs/cgroup/w/memory.max", "8000000000\n");
  LogCapture logs;
  test::run_bounded([&]() -> runtime::Async<void> {
    Heartbeat hb(inputs());
    co_await hb.start();
    CO_ASSERT_TRUE(co_await hb.tick());
  }());
  const auto m = next_heartbeat();
  EXPECT_EQ(m.cgroup_current_bytes, 3'000'000'000u);
  // Current usage less both kinds of file cache: 3000000000 - 500000000 - 500000000.
  EXPECT_EQ(m.cgroup_nonreclaimable_bytes, 2'000'000'000u);
  EXPECT_EQ(m.cgroup_memory_max, 8'000'000'000u);
  bool logged = false;
  for (const auto& e : logs.entries) {
    // The percentage is the non-reclaimable share of the maximum, 2000 of 8000; current usage
    // would give 37.5. Only the start is compared because the resident size after it varies from
    // run to run.
    if (e.target == "memory" && e.message.starts_with("cgroup: current=3000MB nonreclaim=2000MB max=8000MB (25.0%) | rss=")) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(HeartbeatLoopTest, WithoutContainerNoContainerLine) {
  LogCapture logs;
  test::run_bounded([&]() -> runtime::Async<void> {
    Heartbeat hb(inputs());
    co_await hb.start();
    CO_ASSERT_TRUE(co_await hb.tick());
  }());
  EXPECT_FALSE(logs.any_containing("cgroup:"));
}

TEST_F(HeartbeatLoopTest, LoopSendsTwoAtOnceThenOnePerSecondAndEndsWhenTheQueueCloses) {
  auto in = inputs();
  // The loop waits in real time, so the fake clock, which stands still, is replaced by the real
  // one.
  in.clock = [] { return Clock::now(); };
  std::vector<Clock::time_point> arrivals;
  const auto started = Clock::now();
  // Named, so that the closure outlives the coroutine that uses it.
  auto receive_three = [&]() -> runtime::Async<void> {
    for (int i = 0; i < 3; ++i) {
      auto msg = co_await outbound_rx.recv();
      CO_ASSERT_TRUE(msg.has_value());
      arrivals.push_back(Clock::now());
    }
    // Replacing the receiver drops the old one and closes the queue, which is what makes the
    // loop's next send fail and the loop end.
    outbound_rx = runtime::Receiver<OutboundMessage>{};
    // Keeps this coroutine pending, so that it cannot finish ahead of the heartbeat loop and win
    // the race below.
    co_await test::deadline();
  };
  test::run_bounded([&]() -> runtime::Async<void> {
    std::vector<runtime::Async<void>> loops;
    loops.push_back(heartbeat_loop(std::move(in)));
    loops.push_back(receive_three());
    // The heartbeat loop ends first, once its queue is closed.
    const std::size_t first = co_await runtime::race(std::move(loops));
    CO_ASSERT_EQ(first, 0u);
  }());
  ASSERT_EQ(arrivals.size(), 3u);
  // Only the lower bound is checked: the third record comes at least a second after the start. An
  // upper bound would depend on how busy the machine is.
  EXPECT_GE(arrivals[2] - started, 1s);
}

namespace {

using test_support::FakeScheduler;

}  // namespace

TEST(RunningWorkerHeartbeat, ReportsAtOnceAndCollectsGarbageUnderPressure) {
  ::setenv("ZELKOR_PYTHON_GC_ON_PRESSURE", "1", 1);
  test::TempDir tmp;
  FakeScheduler sched;
  auto collector = std::make_shared<CountingCollector>();
  std::vector<core::to_scheduler::Heartbeat> heartbeats;
  test::run_bounded([&]() -> runtime::Async<void> {
    co_await sched.connect();
    WorkerConfig config;
    config.nthreads = 1;
    config.memory_limit = 1;  // every process is above it: paused, under pressure
    config.spill_dir = tmp.path();
    config.death_dump_dir = (tmp.path() / "dumps").string();
    auto w = co_await test_support::make_worker(sched, config);
    CO_ASSERT_TRUE(w);
    // Set before the worker runs, since the first heartbeat may already ask for a collection.
    w->set_garbage_collector(collector);
    std::optional<core::Result<void>> outcome;
    // The spawned run writes its result into outcome, a local of this coroutine, so the coroutine
    // must wait for it before it ends.
    runtime::spawn(*runtime::current_executor(), test_support::run_worker(w, outcome));
    CO_ASSERT_TRUE(co_await sched.registration());
    // The first two heartbeats come back to back.
    while (heartbeats.size() < 2) {
      auto m = co_await sched.scheduler_side->recv();
      CO_ASSERT_TRUE(m.has_value());
      auto* to = std::get_if<core::ToScheduler>(&*m);
      // Other messages may come between the heartbeats; they are passed over, and the loop goes on
      // until two heartbeats are held.
      if (!to) continue;
      if (auto* hb = std::get_if<core::to_scheduler::Heartbeat>(&to->msg)) heartbeats.push_back(*hb);
    }
    EXPECT_EQ(heartbeats[0].worker, w->address());
    co_await test_support::until([&] { return collector->calls.load() > 0; });
    co_await sched.close_worker(w);
    co_await test_support::until([&] { return outcome.has_value(); });
    CO_ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value());
  }());
  ::unsetenv("ZELKOR_PYTHON_GC_ON_PRESSURE");
  ASSERT_EQ(heartbeats.size(), 2u);
  EXPECT_TRUE(heartbeats[0].metrics.paused);
  EXPECT_GT(heartbeats[0].metrics.memory_bytes, 0u);
  EXPECT_EQ(collector->calls.load(), 1);
}
