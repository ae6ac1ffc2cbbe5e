// The worker's driver: the order of its steps, seen only through `step`.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/worker/driver.hpp"
#include "worker_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::worker;
using namespace zelkor::core::worker::test_support;

namespace {

namespace tw = zelkor::core::to_worker;

class DriverTest : public ::testing::Test {
 protected:
  WorkerStateData st_{WorkerAddress("tcp://w:1"), 1, SpillSettings{}};
  std::uint64_t now_ = 1'000'000'000;

  StepResult feed(WorkerInput in) {
    auto r = step(st_, std::move(in), ++now_);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? std::move(*r) : StepResult{};
  }
  static tw::ComputeTask compute(std::string key, std::vector<std::string> deps = {}) {
    tw::ComputeTask c;
    c.key = TaskKey(key);
    c.run_spec = SharedBytes(std::string_view("f"));
    for (auto& d : deps) c.dependencies.emplace_back(d);
    return c;
  }
  // Asks for `key` and returns the dispatch id of its execution.
  std::uint64_t start(std::string key) {
    auto out = feed(inputs::SchedulerRequest{compute(key)});
    for (const auto& i : out.instructions)
      if (const auto* e = std::get_if<Execute>(&i)) return e->dispatch_id;
    ADD_FAILURE() << key << " did not start";
    return 0;
  }
  StepResult finish(std::string key, std::uint64_t dispatch, std::string value = "v") {
    return feed(inputs::ExecutionFinished{TaskKey(key), dispatch, value_of(value), 10, 1, {}});
  }
  static inputs::LandInMemory received(std::string key, std::int64_t nbytes, std::string value = "pushed") {
    inputs::LandInMemory in;
    in.received.from_worker = WorkerAddress("tcp://peer:1");
    in.received.values.push_back(events::ReceivedValue{value_of(value), TaskKey(key), nbytes});
    return in;
  }
};

// The value is stored before the completion is fed: the dependent started by
// the completion already gets it as its input.
TEST_F(DriverTest, AFinishedValueIsStoredBeforeItsCompletion) {
  const auto d = start("a");
  feed(inputs::SchedulerRequest{compute("b", {"a"})});
  auto out = finish("a", d, "value of a");
  EXPECT_EQ(out.fate, OutcomeFate::Taken);
  EXPECT_FALSE(out.unused_value.has_value());
  ASSERT_EQ(kinds(out.instructions).front(), "TaskFinished");
  ASSERT_EQ(executed(out.instructions), std::vector<std::string>{"b"});
  for (const auto& i : out.instructions) {
    if (const auto* e = std::get_if<Execute>(&i)) {
      EXPECT_EQ(text_of(e->inputs.at(TaskKey("a"))), "value of a");
    }
  }
}

// A cancelled task asked for again runs again: the first run's outcome is
// fed unwanted (its value handed back) and a second copy of it is stale.
TEST_F(DriverTest, OutcomesAreMatchedToTheirDispatch) {
  const auto first = start("a");
  feed(inputs::SchedulerRequest{tw::CancelCompute{TaskKey("a")}});
  feed(inputs::SchedulerRequest{compute("a")});  // deferred behind the running one

  auto unwanted = finish("a", first, "old");
  EXPECT_EQ(unwanted.fate, OutcomeFate::Unwanted);
  ASSERT_TRUE(unwanted.unused_value.has_value());
  EXPECT_EQ(text_of(*unwanted.unused_value), "old");
  ASSERT_EQ(executed(unwanted.instructions), std::vector<std::string>{"a"});
  const auto second = std::get<Execute>(unwanted.instructions.back()).dispatch_id;
  EXPECT_NE(second, first);

  for (const bool erred : {false, true}) {
    auto stale = erred ? feed(inputs::ExecutionErred{TaskKey("a"), first, Bytes{'e'}, "tb"}) : finish("a", first);
    EXPECT_EQ(stale.fate, OutcomeFate::Stale);
    EXPECT_TRUE(stale.instructions.empty());
  }
  auto current = feed(inputs::ExecutionErred{TaskKey("a"), second, Bytes{'e'}, "tb"});
  EXPECT_EQ(current.fate, OutcomeFate::Taken);
  EXPECT_EQ(kinds(current.instructions), std::vector<std::string>{"TaskErred"});
}

// The arrival record of a pushed input goes with the completion of the task
// that used it.
TEST_F(DriverTest, TransferRecordsTravelWithTheCompletion) {
  feed(inputs::SchedulerRequest{compute("b", {"a"})});
  auto in = received("a", 10);
  in.window = inputs::TransferWindow{100, 250};
  auto landed = feed(std::move(in));
  EXPECT_TRUE(landed.kick_io);
  ASSERT_EQ(executed(landed.instructions), std::vector<std::string>{"b"});
  const auto d = std::get<Execute>(landed.instructions.back()).dispatch_id;
  auto out = finish("b", d);
  const auto& done = message<to_scheduler::TaskFinished>(out.instructions.front());
  ASSERT_EQ(done.startstops.size(), 1u);
  EXPECT_EQ(done.startstops[0], (Startstop{StartstopAction::Transfer, 100, 250}));
}

TEST_F(DriverTest, ABatchLandsOnDiskOnlyAboveThreeQuartersOfTheLimit) {
  struct Case {
    std::optional<std::uint64_t> limit;
    bool spill_dir;
    std::uint64_t in_flight;
    bool to_disk;
  };
  // managed 700 and process 500 of a 1000-byte limit, as below.
  const Case cases[] = {
      {1000, true, 60, true},
      {1000, true, 50, false},  // exactly 0.75 stays in memory
      {std::nullopt, true, 10'000, false},
      {0, true, 10'000, false},
      {1000, false, 10'000, false},
  };
  for (const Case& c : cases) {
    WorkerStateData st(WorkerAddress("tcp://w:1"), 1, SpillSettings{});
    tables_for_setup(st).memory_limit = c.limit;
    if (c.spill_dir) tables_for_setup(st).spill_dir = "/spill";
    std::uint64_t now = 1;
    ASSERT_TRUE(step(st, received("held", 700), ++now).has_value());
    ASSERT_TRUE(step(st, inputs::MemorySample{500}, ++now).has_value());
    auto r = step(st, inputs::LandingRequest{{{TaskKey("a/b"), 10}}, c.in_flight}, ++now);
    ASSERT_TRUE(r.has_value() && r->landing.has_value());
    EXPECT_EQ(r->landing->to_disk, c.to_disk) << c.in_flight;
    if (c.to_disk) {
      ASSERT_EQ(r->landing->paths.size(), 1u);
      EXPECT_TRUE(r->landing->paths[0].starts_with("/spill/a_b_")) << r->landing->paths[0];
      EXPECT_TRUE(r->landing->paths[0].ends_with("_recv.spill")) << r->landing->paths[0];
    }
  }
}

// A failed write is unmarked and reported; the written keys land on disk.
TEST_F(DriverTest, FailedReceiveToDiskWritesAreReported) {
  tables_for_setup(st_).memory_limit = 1000;
  tables_for_setup(st_).spill_dir = "/spill";
  auto plan = *feed(inputs::LandingRequest{{{TaskKey("x"), 10}, {TaskKey("y"), 10}}, 900}).landing;
  ASSERT_TRUE(plan.to_disk);
  inputs::LandedOnDisk landed;
  landed.written.from_worker = WorkerAddress("tcp://peer:1");
  landed.written.files.push_back(events::ReceivedFile{plan.paths[0], TaskKey("x"), 10});
  landed.failed.push_back({TaskKey("y"), "No space left on device"});
  auto out = feed(std::move(landed));
  EXPECT_TRUE(out.kick_io);
  ASSERT_EQ(kinds(out.instructions), (std::vector<std::string>{"DataReceived", "SendToScheduler"}));
  EXPECT_EQ(message<to_scheduler::DataReceived>(out.instructions[0]).keys, keys({"x"}));
  const auto& failed = message<to_scheduler::TransferFailed>(out.instructions[1]);
  EXPECT_EQ(failed.keys, keys({"y"}));
  EXPECT_EQ(failed.to_worker, st_.view().address());
  EXPECT_EQ(failed.reason, "receive-to-disk write failed: y: No space left on device");

  // y is no longer being received: pushed again, it lands normally.
  auto again = feed(received("y", 10));
  ASSERT_FALSE(again.instructions.empty());
  EXPECT_EQ(message<to_scheduler::DataReceived>(again.instructions[0]).keys, keys({"y"}));
}

// A memory reading pauses and resumes the worker; resuming starts ready work
// and pressure asks for an I/O check.
TEST_F(DriverTest, MemoryReadingsPauseResumeAndAskForIo) {
  EXPECT_FALSE(feed(inputs::MemorySample{1ull << 40}).kick_io);  // no limit: nothing to do
  st_ = WorkerStateData(WorkerAddress("tcp://w:1"), 2, SpillSettings{});
  tables_for_setup(st_).memory_limit = 1000;
  tables_for_setup(st_).spill_dir = "/spill";
  EXPECT_TRUE(feed(inputs::MemorySample{900}).kick_io);  // paused
  // One step for the whole list; paused, the worker starts one of two.
  auto queued = feed(inputs::SchedulerRequest{tw::ComputeTasks{{compute("a"), compute("b")}}});
  EXPECT_EQ(executed(queued.instructions), std::vector<std::string>{"a"});
  LogCapture logs;
  auto resumed = feed(inputs::MemorySample{100});
  EXPECT_FALSE(resumed.kick_io);
  EXPECT_EQ(executed(resumed.instructions), std::vector<std::string>{"b"});
  EXPECT_TRUE(logs.has(LogLevel::Debug, "memory", "Heartbeat resumed worker; starting 1 ready task(s)"));
  // Staying resumed starts nothing further.
  EXPECT_TRUE(feed(inputs::MemorySample{100}).instructions.empty());
}

// A container limit that is lifted while it holds the worker paused ends the
// pause, and the task it held back starts.
TEST_F(DriverTest, LiftedContainerLimitResumes) {
  st_ = WorkerStateData(WorkerAddress("tcp://w:1"), 2, SpillSettings{});
  tables_for_setup(st_).spill_dir = "/spill";
  const auto sample = [](std::optional<std::uint64_t> limit) {
    return inputs::MemorySample{
        100, CgroupMemory{.current_bytes = 950, .nonreclaimable_bytes = 950, .limit_bytes = limit}};
  };
  feed(sample(1000));
  ASSERT_TRUE(st_.view().paused());
  auto queued = feed(inputs::SchedulerRequest{tw::ComputeTasks{{compute("a"), compute("b")}}});
  EXPECT_EQ(executed(queued.instructions), std::vector<std::string>{"a"});
  auto lifted = feed(sample(std::nullopt));
  EXPECT_FALSE(st_.view().paused());
  EXPECT_EQ(executed(lifted.instructions), std::vector<std::string>{"b"});
}

// When a reading asks for the I/O check: managed memory above the spill
// fraction, or the process above the target with managed memory to spill,
// or the worker paused (with or without a limit).
TEST_F(DriverTest, MemoryReadingKickTable) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::uint64_t managed, process;
    bool kick;
  };
  const Case cases[] = {
      {"no limit", std::nullopt, 5000, 5000, false},
      {"managed above the spill fraction", 1000, 501, 0, true},
      {"managed at the spill fraction", 1000, 500, 0, false},
      {"process high, managed above the target", 1000, 401, 601, true},
      {"process high, managed at the target", 1000, 400, 700, false},
      {"process at 0.6", 1000, 450, 600, false},
      {"zero limit counts as none", 0, 5000, 5000, false},
      {"paused", 1000, 0, 900, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st_ = WorkerStateData(WorkerAddress("tcp://w:1"), 2, SpillSettings{});
    tables_for_setup(st_).memory_limit = c.limit;
    tables_for_setup(st_).managed_bytes = c.managed;
    EXPECT_EQ(feed(inputs::MemorySample{c.process}).kick_io, c.kick);
  }
}

// A control group's reading is kept until the next one, and its figures
// count towards the pause even without a worker memory limit.
TEST_F(DriverTest, ContainerReadingIsStoredAndPauses) {
  auto out = feed(inputs::MemorySample{10, CgroupMemory{900, 850, 1000}});
  EXPECT_EQ(st_.view().cgroup_current_bytes(), 900u);
  EXPECT_EQ(st_.view().cgroup_nonreclaimable_bytes(), 850u);
  EXPECT_EQ(st_.view().cgroup_memory_max(), 1000u);
  EXPECT_TRUE(st_.view().paused());
  EXPECT_TRUE(out.kick_io);

  // A sample without a reading keeps the last one: still paused.
  EXPECT_TRUE(feed(inputs::MemorySample{10}).kick_io);
  EXPECT_EQ(st_.view().cgroup_memory_max(), 1000u);
  EXPECT_TRUE(st_.view().paused());
  feed(inputs::MemorySample{10, CgroupMemory{100, 10, 1000}});
  EXPECT_FALSE(st_.view().paused());
  feed(inputs::MemorySample{10, CgroupMemory{100, 10, std::nullopt}});
  EXPECT_EQ(st_.view().cgroup_memory_max(), std::nullopt);
}

// Spill and unspill outcomes add their figures to the worker's statistics
// and the key prefix's row before they are fed; the unspilled value's Disk
// record goes with the completion of the task that needed it.
TEST_F(DriverTest, SpillAndUnspillOutcomesCarryTheirFigures) {
  tables_for_setup(st_).memory_limit = 1'000'000;
  tables_for_setup(st_).spill_dir = "/spill";
  zelkor::core::worker::test_support::hold(st_, "load-1", 5000, now_, value_of("v"));
  inputs::SpillFigures figures{.logical_bytes = 5000, .disk_bytes = 1200, .serialize_ns = 1, .compress_ns = 2,
                               .write_ns = 3, .fsync_ns = 4, .codecs = {}};
  figures.codecs.add(CodecSlot::Zstd, 5000, 1200);
  feed(inputs::SpillOutcome{TaskKey("load-1"), "/spill/a", figures});
  feed(inputs::SpillOutcome{TaskKey("load-2"), "/spill/b", std::unexpected(zelkor::core::Error("disk full"))});
  EXPECT_EQ(st_.view().spilled().at(TaskKey("load-1")).path, "/spill/a");
  EXPECT_EQ(st_.view().spill_count(), 1u);
  EXPECT_EQ(st_.view().spill_bytes(), 5000u);
  EXPECT_EQ(st_.view().spill_compressed_bytes(), 1200u);
  EXPECT_EQ(st_.view().fsync_ns(), 4u);
  const SpillPrefixMetrics& row = st_.view().spill_prefixes().at("load");
  EXPECT_EQ(row.spill_keys, 1u);
  EXPECT_EQ(row.spill_disk_bytes, 1200u);
  EXPECT_EQ(row.codecs.count[static_cast<std::size_t>(CodecSlot::Zstd)], 1u);

  // A task that needs the value asks for it back.
  auto asked = feed(inputs::SchedulerRequest{compute("sum", {"load-1"})});
  ASSERT_EQ(kinds(asked.instructions), std::vector<std::string>{"Unspill"});
  auto back = feed(inputs::UnspillOutcome{TaskKey("load-1"), value_of("v"),
                                          {.logical_bytes = 5000, .compressed_bytes = 1200, .read_ns = 7,
                                           .decompress_ns = 8, .deserialize_ns = 9, .start_ns = 100, .end_ns = 200}});
  EXPECT_EQ(st_.view().unspill_count(), 1u);
  EXPECT_EQ(st_.view().unspill_bytes(), 5000u);
  EXPECT_EQ(st_.view().read_ns(), 7u);
  EXPECT_EQ(row.unspill_keys, 1u);
  EXPECT_EQ(row.unspill_deserialize_ns, 9u);
  std::optional<std::uint64_t> dispatch;
  for (const auto& i : back.instructions)
    if (const auto* e = std::get_if<Execute>(&i)) dispatch = e->dispatch_id;
  ASSERT_TRUE(dispatch.has_value());
  auto done = finish("sum", *dispatch);
  const auto& report = message<to_scheduler::TaskFinished>(done.instructions.front());
  EXPECT_EQ(report.startstops, (std::vector<Startstop>{{StartstopAction::Disk, 100, 200}}));
}

// A value read back for a key released meanwhile is dropped, and so is its
// Disk record; a failure nothing explains is fatal.
TEST_F(DriverTest, AnUnspillOutcomeForAReleasedKeyLeavesNoRecord) {
  tables_for_setup(st_).memory_limit = 1'000'000;
  tables_for_setup(st_).spill_dir = "/spill";
  zelkor::core::worker::test_support::hold(st_, "x", 5000, now_, value_of("v"));
  feed(inputs::SpillOutcome{TaskKey("x"), "/spill/x", inputs::SpillFigures{}});
  feed(inputs::SchedulerRequest{compute("y", {"x"})});
  feed(inputs::SchedulerRequest{tw::FreeKeys{{TaskKey("y"), TaskKey("x")}}});
  feed(inputs::UnspillOutcome{TaskKey("x"), value_of("v"), {.start_ns = 1, .end_ns = 2}});
  EXPECT_FALSE(st_.view().unspill_startstops().contains(TaskKey("x")));
  EXPECT_FALSE(st_.view().data().contains(TaskKey("x")));

  zelkor::core::worker::test_support::hold(st_, "z", 5000, now_, value_of("v"));
  feed(inputs::SpillOutcome{TaskKey("z"), "/spill/z", inputs::SpillFigures{}});
  auto fatal = step(st_, inputs::UnspillOutcome{TaskKey("z"), std::unexpected(zelkor::core::Error("gone")), {}}, ++now_);
  ASSERT_FALSE(fatal.has_value());
  EXPECT_TRUE(fatal.error().message.starts_with("FATAL: Unspill failed for key 'z' with error: gone"));
}

}  // namespace
