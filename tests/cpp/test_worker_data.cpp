// Values landing on a worker (results, peer pushes into memory or straight
// to disk) and values leaving it, with disk operations still in flight.

#include <limits>

#include "worker_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::worker;
using namespace zelkor::core::worker::test_support;
using S = WorkerTaskState;

namespace {

// Adds the two ways a peer's push arrives: as values in memory or as files already written to
// disk. Both helpers feed one event to the state and return the instructions it answers with.
class WorkerData : public WorkerTest {
 protected:
  Instructions receive(std::vector<std::pair<std::string, std::int64_t>> values, std::string from = "peer") {
    events::DataReceived e{.values = {}, .from_worker = from};
    for (auto& [key, n] : values) e.values.push_back({value_of(key), key, n});
    return step(std::move(e));
  }
  // The path comes first in each tuple, before key and size. No file is written here; the tests
  // only look at the paths in the state and in the returned instructions.
  Instructions receive_to_disk(std::vector<std::tuple<std::string, std::string, std::int64_t>> files,
                               std::string from = "peer") {
    events::ReceivedToDisk e{.files = {}, .from_worker = from};
    for (auto& [path, key, n] : files) e.files.push_back({path, key, n});
    return step(std::move(e));
  }
};

TEST_F(WorkerData, ByteTotalsCountOnlyPositiveSizesAndSaturate) {
  hold("a", 100);
  // Holding the key again replaces its size, so the total is 40 and not 140.
  hold("a", 40);
  EXPECT_EQ(s.view().managed_bytes(), 40u);
  EXPECT_EQ(s.view().data_sizes().at(TaskKey("a")), 40);

  // Zero and negative sizes are recorded as given but add nothing to the total.
  for (std::int64_t n : {0, -5}) {
    hold("z", n);
    EXPECT_EQ(s.view().data_sizes().at(TaskKey("z")), n);
    EXPECT_EQ(s.view().managed_bytes(), 40u);
  }

  tables_for_setup(s).managed_bytes = 10;  // below the size of "a"
  EXPECT_TRUE(deleted_files(step(events::FreeKeys{.keys = keys({"a"})})).empty());
  // The total was forced to 10, so taking off the 40 of "a" has to stop at zero; unsigned
  // subtraction would wrap to a huge number.
  EXPECT_EQ(s.view().managed_bytes(), 0u);

  // One below the maximum plus 1000 must stay at the maximum instead of wrapping to a small total.
  tables_for_setup(s).managed_bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  hold("big", 1000);
  EXPECT_EQ(s.view().managed_bytes(), std::numeric_limits<std::uint64_t>::max());
}

// Values in memory and on disk are counted apart: freeing "d" takes 300 off the spilled bytes and
// leaves the 100 managed bytes of "m". A key that was not held yields no file to delete.
TEST_F(WorkerData, RemovingASpilledValueDeletesItsFile) {
  hold("m", 100);
  hold_on_disk("d", 300);
  EXPECT_EQ(s.view().current_spilled_bytes(), 300u);
  EXPECT_EQ(deleted_files(step(events::FreeKeys{.keys = keys({"d"})})), std::vector<std::string>{"/spill/d.bin"});
  EXPECT_EQ(s.view().current_spilled_bytes(), 0u);
  EXPECT_EQ(s.view().managed_bytes(), 100u);
  EXPECT_FALSE(s.view().data_sizes().contains(TaskKey("d")));
  EXPECT_TRUE(deleted_files(step(events::FreeKeys{.keys = keys({"never"})})).empty());
}

TEST_F(WorkerData, ReleaseDuringSpillIsDeferredAndARestoreCancelsIt) {
  hold("k", 2000);
  // Puts the key into the in-flight set by hand, as if a disk write had started. The value must
  // then stay in memory when freed, and the release is only noted.
  tables_for_setup(s).spilling.insert("k");
  EXPECT_TRUE(deleted_files(step(events::FreeKeys{.keys = keys({"k"})})).empty());
  EXPECT_TRUE(s.view().data().contains(TaskKey("k")));
  EXPECT_TRUE(s.view().freed_while_spilling().contains(TaskKey("k")));

  // Storing the key again withdraws the noted release and marks the key as restored. The bytes are
  // still counted once, 2000 and not 4000.
  hold("k", 2000);
  EXPECT_FALSE(s.view().freed_while_spilling().contains(TaskKey("k")));
  EXPECT_TRUE(s.view().restored_while_spilling().contains(TaskKey("k")));
  EXPECT_EQ(s.view().managed_bytes(), 2000u);
}

TEST_F(WorkerData, DeferredReleaseMarksTheMatchingSet) {
  struct Case {
    const char* name;
    // Pointers to members let one loop body check three pairs of sets: the operation in flight and
    // the set that notes a release during it.
    TextSet WorkerTables::*in_flight;
    TextSet WorkerTables::*freed;
    const char* log;
  };
  for (const Case& c : {Case{"spill", &WorkerTables::spilling, &WorkerTables::freed_while_spilling,
                             "Free k deferred - spill in progress"},
                        Case{"unspill", &WorkerTables::unspilling, &WorkerTables::freed_while_unspilling,
                             "Free k deferred - unspill in progress"},
                        Case{"receive", &WorkerTables::receiving_to_disk, &WorkerTables::freed_while_receiving,
                             "Free k deferred - receive-to-disk in progress"}}) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so marks left by one cannot satisfy the next. The key is held
    // in memory each time; only the in-flight set differs.
    WorkerStateData w("w", 1, SpillSettings{});
    test_support::hold(w, "k", 10, now);
    (tables_for_setup(w).*c.in_flight).insert("k");
    LogCapture logs;
    const auto out = test_support::feed(w, inputs::SchedulerRequest{to_worker::FreeKeys{.keys = keys({"k"})}}, now);
    EXPECT_TRUE(deleted_files(out).empty());
    EXPECT_TRUE((tables_for_setup(w).*c.freed).contains(TaskKey("k")));
    EXPECT_TRUE(w.view().data().contains(TaskKey("k")));
    EXPECT_TRUE(logs.has(LogLevel::Debug, "spill", c.log));
  }
}

TEST_F(WorkerData, FreeingKeepsLinksOfTasksStillWaitingForTheKey) {
  hold("x");
  compute("user", keys({"x", "absent"}));
  ASSERT_EQ(state_of("user"), S::Waiting);
  // "user" no longer lists x as missing; a second task does.
  compute("needy", keys({"y"}));
  // Plants a link to a task the worker does not know. Freeing "y" must drop it and keep "needy",
  // which still waits for "y". The entry for "x" disappears entirely, since "user" already has
  // that input and waits only for "absent".
  tables_for_setup(s).dependents[TaskKey("y")].insert("gone");
  step(events::FreeKeys{.keys = keys({"x", "y"})});
  EXPECT_FALSE(s.view().data().contains(TaskKey("x")));
  EXPECT_FALSE(s.view().dependents().contains(TaskKey("x")));
  EXPECT_EQ(s.view().dependents().at(TaskKey("y")), TextSet{TaskKey("needy")});
}

TEST_F(WorkerData, ReceivedValuesAreReportedThenWakeTheirDependents) {
  compute("t", keys({"a", "b"}));
  // An empty batch produces nothing, not even an empty report to the scheduler.
  EXPECT_TRUE(receive({}).empty());
  auto out = receive({{"a", 10}, {"b", 20}});
  // One report covers the whole batch and comes before the Execute that the last missing input
  // sets off.
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"DataReceived", "Execute"}));
  const auto& m = message<to_scheduler::DataReceived>(out[0]);
  EXPECT_EQ(m.keys, keys({"a", "b"}));
  EXPECT_EQ(m.from_worker, "peer");
  EXPECT_EQ(m.worker, s.view().address());
  EXPECT_EQ(s.view().managed_bytes(), 30u);
}

TEST_F(WorkerData, WaitingTaskFollowsItsInputsToDiskAndBack) {
  compute("t", keys({"mem", "disk"}));
  ASSERT_EQ(state_of("t"), S::Waiting);
  receive({{"mem", 10}});
  EXPECT_EQ(state_of("t"), S::Waiting);
  auto out = receive_to_disk({{"/spill/recv-disk", "disk", 50}});
  EXPECT_EQ(kinds(out), std::vector<std::string>{"DataReceived"});
  // No input is missing any more, but one is on disk, so the task neither runs nor stays in
  // Waiting. Its waiting_for_disk lists only "disk", as "mem" is in memory.
  EXPECT_EQ(state_of("t"), S::WaitingOnDisk);
  EXPECT_EQ(s.view().tasks().at(TaskKey("t")).waiting_for_disk, TextSet{TaskKey("disk")});
  EXPECT_EQ(s.view().spilled().at(TaskKey("disk")), (SpilledEntry{"/spill/recv-disk", 50}));
  EXPECT_EQ(s.view().current_spilled_bytes(), 50u);

  tables_for_setup(s).unspilling.insert("disk");
  out = step(events::UnspillComplete{.key = "disk", .value = value_of("disk")});
  // With the value back in memory the task can run, and the spill file is no longer needed.
  // Execute comes first.
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"Execute", "DeleteSpillFile"}));
  EXPECT_EQ(as<DeleteSpillFile>(out[1]).path, "/spill/recv-disk");
}

TEST_F(WorkerData, LandingOnDiskOfAKeyReleasedDuringTheWriteIsDiscarded) {
  // The write is in flight while the worker holds no value for the key yet, so the release can
  // only be remembered for the moment the file lands.
  tables_for_setup(s).receiving_to_disk.insert("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  ASSERT_TRUE(s.view().freed_while_receiving().contains(TaskKey("k")));
  // The landing settles the remembered release: the file is deleted, nothing is reported to the
  // scheduler, and both marks are cleared so that a later push starts afresh.
  auto out = receive_to_disk({{"/spill/new", "k", 10}});
  ASSERT_EQ(kinds(out), std::vector<std::string>{"DeleteSpillFile"});
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/new");
  EXPECT_FALSE(s.view().spilled().contains(TaskKey("k")));
  EXPECT_FALSE(s.view().receiving_to_disk().contains(TaskKey("k")));
  EXPECT_FALSE(s.view().freed_while_receiving().contains(TaskKey("k")));
}

// The copy in memory wins and the new file goes, yet the scheduler is still told that the key has
// arrived.
TEST_F(WorkerData, LandingOnDiskOfAKeyAlreadyHeldDeletesTheFileButReportsIt) {
  hold("k", 10);
  auto out = receive_to_disk({{"/spill/dup", "k", 10}});
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"DeleteSpillFile", "DataReceived"}));
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/dup");
  EXPECT_EQ(message<to_scheduler::DataReceived>(out[1]).keys, keys({"k"}));
  EXPECT_FALSE(s.view().spilled().contains(TaskKey("k")));
}

TEST_F(WorkerData, LandingDuringAReleasedSpillIsHeldBack) {
  hold("k", 2000);
  tables_for_setup(s).spilling.insert("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  // The old value is still being spilled after its release, so the landing is neither stored nor
  // reported. Path, size and sender are kept for later.
  auto out = receive_to_disk({{"/spill/landed", "k", 2000}}, "peer-9");
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(s.view().landed_while_freed().contains(TaskKey("k")));
  EXPECT_EQ(s.view().landed_while_freed().at(TaskKey("k")), (DeferredLanding{"/spill/landed", 2000, "peer-9"}));

  // A second landing of the same key replaces the first, whose file goes.
  out = receive_to_disk({{"/spill/landed-2", "k", 2000}}, "peer-9");
  ASSERT_EQ(kinds(out), std::vector<std::string>{"DeleteSpillFile"});
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/landed");
  // Releasing again deletes the held-back file too.
  out = step(events::FreeKeys{.keys = keys({"k"})});
  ASSERT_EQ(kinds(out), std::vector<std::string>{"DeleteSpillFile"});
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/landed-2");
  EXPECT_FALSE(s.view().landed_while_freed().contains(TaskKey("k")));
}

// A FreeKeys can be overtaken by a later push of the same key, so every
// pushed value it frees is reported: in memory, on disk, or with its release
// held back by a spill in flight. Values computed here are not reported.
TEST_F(WorkerData, FreeingPushedValuesReportsThem) {
  // Sends one FreeKeys and returns the keys reported as freed pushes, or an empty list when there
  // is no report. It also checks that the report names this worker.
  auto freed_report = [&](std::vector<TaskKey> ks) {
    std::vector<TaskKey> reported;
    for (const auto& i : step(events::FreeKeys{.keys = std::move(ks)})) {
      if (kind(i) != "PushedDataFreed") continue;
      EXPECT_TRUE(reported.empty()) << "one report per FreeKeys";
      const auto& m = message<to_scheduler::PushedDataFreed>(i);
      EXPECT_EQ(m.worker, s.view().address());
      reported = m.keys;
    }
    return reported;
  };
  receive({{"mem", 10}});
  receive_to_disk({{"/spill/recv-disk", "disk", 50}});
  receive({{"spilling", 2000}});
  tables_for_setup(s).spilling.insert("spilling");
  compute("own");
  finish("own");
  // The report follows the order of the request and leaves out "own", computed here, and "absent",
  // not held. "spilling" is included although its release is still held back.
  EXPECT_EQ(freed_report(keys({"mem", "own", "disk", "spilling", "absent"})), keys({"mem", "disk", "spilling"}));
  EXPECT_TRUE(s.view().received_by_push().empty());
  // The first free forgot that these keys were pushed, so freeing them again reports nothing.
  EXPECT_TRUE(freed_report(keys({"mem", "disk"})).empty());

  // Pushed again after the free: reported again.
  receive({{"mem", 10}});
  EXPECT_EQ(freed_report(keys({"mem"})), keys({"mem"}));
}

TEST_F(WorkerData, PlacingOnDiskIsRefusedForHeldKeys) {
  hold("m");
  hold_on_disk("d");
  EXPECT_EQ(deleted_files(receive_to_disk({{"/p1", "m", 5}})), std::vector<std::string>{"/p1"});
  EXPECT_EQ(deleted_files(receive_to_disk({{"/p2", "d", 5}})), std::vector<std::string>{"/p2"});
  // The file already on record stays; only the newly pushed one is deleted.
  EXPECT_EQ(s.view().spilled().at(TaskKey("d")).path, "/spill/d.bin");
  EXPECT_TRUE(deleted_files(receive_to_disk({{"/p3", "n", -1}})).empty());
  EXPECT_EQ(s.view().spilled().at(TaskKey("n")).path, "/p3");
  EXPECT_EQ(s.view().data_sizes().at(TaskKey("n")), -1);
  // All of it belongs to "d". The refused files add nothing, and the size of -1 for "n" is
  // recorded but not counted.
  EXPECT_EQ(s.view().current_spilled_bytes(), 100u);
}

}  // namespace
