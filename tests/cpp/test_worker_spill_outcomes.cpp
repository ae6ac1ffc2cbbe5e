// Outcomes of spills and unspills, including keys released or stored again
// while the disk operation was in flight.

#include <functional>

#include "worker_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::worker;
using namespace zelkor::core::worker::test_support;
using S = WorkerTaskState;

namespace {

// Puts a key into a spill or unspill in flight, optionally frees it or stores it again, then
// reports the disk outcome as an event and checks the instructions and tables that result. The
// helpers mark the key in flight by writing the tables directly, so most tests need no memory
// limit or spill directory. The back-off and pause tests set both and get their orders from
// IoCheck. Time is the fixture's now, moved by hand, so waits are checked to the nanosecond.
class SpillOutcomes : public WorkerTest {
 protected:
  // A finished task whose value the policy has ordered spilled.
  void spilling(std::string_view key, std::int64_t nbytes = 2000) {
    compute(key);
    finish(key, nbytes);
    // Only the in-flight mark is set and no SpillToDisk is issued. The value is still in memory at
    // this point, as it is while a spill is being written.
    tables_for_setup(s).spilling.insert(key);
  }
  // A value on disk whose unspill has been ordered.
  void unspilling(std::string_view key, std::int64_t nbytes = 2000) {
    hold_on_disk(key, nbytes);
    tables_for_setup(s).unspilling.insert(key);
  }
  // The default path differs from the "/spill/k.bin" of a held value, so a test can tell from a
  // DeleteSpillFile which file is meant.
  Instructions spill_done(std::string_view key, std::string path = "/spill/new") {
    return step(events::SpillComplete{.key = key, .path = std::move(path)});
  }
  Instructions unspill_done(std::string_view key) {
    // The text differs from the "newer" used for values stored again, which shows which of the two
    // survived.
    return step(events::UnspillComplete{.key = key, .value = value_of("read back")});
  }
};

TEST_F(SpillOutcomes, CompletedSpillMovesTheValueToDiskAndItsUsersToWaiting) {
  // With no slots, ready-user stays Ready instead of starting, so the spill can take an input away
  // from a queued task.
  tables_for_setup(s).nthreads = 0;
  spilling("k", 2000);
  hold("other", 10);
  compute("ready-user", keys({"k", "other"}));
  // This task also lacks "absent", so it covers a user that was already waiting when the spill
  // completes.
  compute("waiting-user", keys({"k", "absent"}));
  ASSERT_EQ(state_of("ready-user"), S::Ready);
  const auto managed = s.view().managed_bytes();

  EXPECT_TRUE(spill_done("k", "/spill/k_1.spill").empty());
  EXPECT_EQ(state_of("k"), S::Disk);
  EXPECT_FALSE(s.view().data().contains(TaskKey("k")));
  EXPECT_EQ(s.view().spilled().at(TaskKey("k")), (SpilledEntry{"/spill/k_1.spill", 2000}));
  // The size stays on record although the bytes have left memory.
  EXPECT_EQ(s.view().data_sizes().at(TaskKey("k")), 2000);
  // Only the 2000 bytes of k leave the total; "other" is still counted.
  EXPECT_EQ(s.view().managed_bytes(), managed - 2000);
  EXPECT_EQ(s.view().current_spilled_bytes(), 2000u);
  EXPECT_FALSE(s.view().spilling().contains(TaskKey("k")));
  EXPECT_EQ(state_of("ready-user"), S::WaitingOnDisk);
  EXPECT_TRUE(s.view().tasks().at(TaskKey("ready-user")).waiting_for_disk.contains(TaskKey("k")));
  // A task short of another input must learn of the move too, or it would go on treating k as
  // being in memory.
  EXPECT_TRUE(s.view().tasks().at(TaskKey("waiting-user")).waiting_for_disk.contains(TaskKey("k")));
}

TEST_F(SpillOutcomes, SpillOfAReleasedKeyDeletesTheNewFileFirst) {
  spilling("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  // Freeing a key in mid-spill does not drop its value at once; the spill's outcome does that.
  ASSERT_TRUE(s.view().data().contains(TaskKey("k")));
  LogCapture logs;
  auto out = spill_done("k");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/new");
  EXPECT_FALSE(s.view().data().contains(TaskKey("k")));
  EXPECT_FALSE(s.view().spilled().contains(TaskKey("k")));
  EXPECT_EQ(s.view().managed_bytes(), 0u);
  // The mark is used up by the outcome. Left behind, it would make a later spill of the same key
  // look freed.
  EXPECT_TRUE(s.view().freed_while_spilling().empty());
  EXPECT_TRUE(
      logs.has(LogLevel::Debug, "spill", "Deleting stale spill file for k (freed=true, restored=false)"));
}

TEST_F(SpillOutcomes, SpillOfAKeyStoredAgainKeepsTheNewValue) {
  spilling("k");
  // Storing k again replaces 2000 bytes with 3000 while the old value is still being written.
  hold("k", 3000, value_of("newer"));
  auto out = spill_done("k");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/new");
  EXPECT_EQ(text_of(s.view().data().at(TaskKey("k"))), "newer");
  EXPECT_FALSE(s.view().spilled().contains(TaskKey("k")));
  // The total is 3000: the old 2000 are not added, and the finished spill does not subtract them
  // from the new value.
  EXPECT_EQ(s.view().managed_bytes(), 3000u);
  EXPECT_TRUE(s.view().restored_while_spilling().empty());
}

TEST_F(SpillOutcomes, LandingHeldBackDuringAReleasedSpillIsSettledAfterIt) {
  spilling("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  // A second file for k arrives while the freed spill is still in flight, so two files compete for
  // one key until the outcome settles it.
  step(events::ReceivedToDisk{.files = {{"/spill/landed", "k", 2000}}, .from_worker = "peer-3"});
  auto out = spill_done("k");
  // The stale file goes first, then the landing is reported to the scheduler as data received.
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"DeleteSpillFile", "DataReceived"}));
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/new");
  const auto& m = message<to_scheduler::DataReceived>(out[1]);
  EXPECT_EQ(m.keys, keys({"k"}));
  EXPECT_EQ(m.from_worker, "peer-3");
  // The entry must name the landed file; "/spill/new" has just been ordered deleted.
  EXPECT_EQ(s.view().spilled().at(TaskKey("k")), (SpilledEntry{"/spill/landed", 2000}));
  EXPECT_FALSE(s.view().landed_while_freed().contains(TaskKey("k")));
}

TEST_F(SpillOutcomes, FailedSpillOfALiveKeyLeavesTheValueInMemory) {
  spilling("k");
  LogCapture logs;
  auto out = step(events::SpillFailed{.key = "k", .error = "disk full"});
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(logs.has(LogLevel::Error, "spill", "Spill failed: disk full"));
  EXPECT_TRUE(s.view().data().contains(TaskKey("k")));
  EXPECT_EQ(state_of("k"), S::Memory);
  EXPECT_FALSE(s.view().spilling().contains(TaskKey("k")));

  // The policy picks it again once the back-off has passed.
  tables_for_setup(s).spill_dir = "/spill";
  // The 2000 bytes held are far over this limit, so only the back-off can keep the next check from
  // ordering a spill.
  tables_for_setup(s).memory_limit = 100;
  EXPECT_TRUE(feed(inputs::IoCheck{}).empty());
  // The later time is passed for this call alone; now itself stays put.
  out = test_support::feed(s, inputs::IoCheck{}, now + 1'000'000'000);
  ASSERT_EQ(kinds(out), std::vector<std::string>{"SpillToDisk"});
}

// A disk that refuses every spill (full, read-only, over a size limit) was
// retried at once, hundreds of times a second, each failure logged, and the
// spill always in flight kept the paused worker from running anything.
TEST_F(SpillOutcomes, FailingSpillsBackOffWithOneLogLinePerTry) {
  tables_for_setup(s).spill_dir = "/spill";
  tables_for_setup(s).memory_limit = 10'000;
  for (const char* k : {"a", "b", "c", "d", "e"}) hold(k, 3000);
  const Instructions first = feed(inputs::IoCheck{});
  // Five values of 3000 make 15,000 bytes against a limit of 10,000, and one check orders four
  // spills together.
  ASSERT_EQ(first.size(), 4u);

  LogCapture logs;
  for (const auto& order : first) {
    // The spills ordered together fail together, and order nothing new.
    EXPECT_TRUE(step(events::SpillFailed{.key = as<SpillToDisk>(order).key, .error = "No space left on device"})
                    .empty());
  }
  EXPECT_EQ(s.view().spill_failed_count(), 4u);
  EXPECT_TRUE(s.view().spill_failing());
  auto failure_lines = [&] {
    std::size_t n = 0;
    // The prefix matches the failure lines but not the "Spilling to disk fails" warning, which is
    // checked by itself.
    for (const auto& m : logs.messages("spill")) n += m.starts_with("Spill failed") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(failure_lines(), 1u);
  EXPECT_TRUE(logs.has(LogLevel::Error, "spill", "Spill failed: No space left on device"));
  EXPECT_TRUE(logs.has(LogLevel::Warn, "spill",
                       "Spilling to disk fails: values stay in memory and the worker pauses only at its memory "
                       "limit; spilling is tried again in 1 s"));

  // One spill at a time tries again, each after twice the wait before.
  EXPECT_TRUE(test_support::feed(s, inputs::IoCheck{}, now + 999'999'999).empty());
  // now moves for good here, because the next wait is counted from the failure that follows.
  now += 1'000'000'000;
  Instructions retry = feed(inputs::IoCheck{});
  // Memory is still well over the limit, yet a single spill is sent to probe the disk, where the
  // first check sent four.
  ASSERT_EQ(kinds(retry), std::vector<std::string>{"SpillToDisk"});
  step(events::SpillFailed{.key = as<SpillToDisk>(retry[0]).key, .error = "No space left on device"});
  EXPECT_EQ(failure_lines(), 2u);
  // Four failures together plus this one make five in a row, and the wait doubles from 1 s to 2 s.
  EXPECT_TRUE(logs.has(LogLevel::Warn, "spill",
                       "Spill failed: No space left on device (5 failed spills in a row; spilling is tried again "
                       "in 2 s)"));
  EXPECT_TRUE(test_support::feed(s, inputs::IoCheck{}, now + 1'999'999'999).empty());
  now += 2'000'000'000;
  retry = feed(inputs::IoCheck{});
  ASSERT_EQ(kinds(retry), std::vector<std::string>{"SpillToDisk"});

  // A spill that works ends the back-off: the next ones go out together.
  const Instructions after = spill_done(as<SpillToDisk>(retry[0]).key.view());
  EXPECT_TRUE(logs.has(LogLevel::Warn, "spill", "Spilling works again after 5 failed spills"));
  EXPECT_FALSE(s.view().spill_failing());
  // The counter keeps its total of 5 after a success, so spill_failing and not the count tells
  // whether the back-off is on.
  EXPECT_EQ(s.view().spill_failed_count(), 5u);
  // The step that reports the success also orders further spills, without waiting for another
  // IoCheck.
  EXPECT_GT(after.size(), 1u);
}

// Pausing gives spills time to make room; while they fail it would only hold
// back work, for good when nothing else frees memory: the worker pauses at
// its limit instead.
TEST_F(SpillOutcomes, WhileSpillsFailTheWorkerPausesOnlyAtItsLimit) {
  tables_for_setup(s).spill_dir = "/spill";
  tables_for_setup(s).memory_limit = 10'000;
  hold("a", 8'500);
  // With process memory at 0, the held 8,500 bytes alone decide: 85% of the limit is past the
  // pause fraction of 0.8.
  feed(inputs::MemorySample{.process_memory_bytes = 0});
  ASSERT_TRUE(s.view().paused());
  const Instructions order = feed(inputs::IoCheck{});
  ASSERT_EQ(kinds(order), std::vector<std::string>{"SpillToDisk"});
  compute("next");
  // The worker is paused and a spill is in flight, so nothing may start yet.
  ASSERT_EQ(state_of("next"), S::Ready);

  const Instructions out = step(events::SpillFailed{.key = "a", .error = "Read-only file system"});
  // The failure lifts the pause in the same step, although the 8,500 bytes are still held, and the
  // queued task starts.
  EXPECT_FALSE(s.view().paused());
  ASSERT_EQ(kinds(out), std::vector<std::string>{"Execute"});

  feed(inputs::MemorySample{.process_memory_bytes = 10'001});
  EXPECT_TRUE(s.view().paused());
  // 9,700 is under the limit of 10,000 but far over the 7,800 that the usual resume fraction of
  // 0.78 would ask for, so here the limit itself is the line.
  feed(inputs::MemorySample{.process_memory_bytes = 9'700});
  EXPECT_FALSE(s.view().paused());
}

TEST_F(SpillOutcomes, FailedSpillOfAReleasedKeyDropsTheValue) {
  spilling("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  LogCapture logs;
  // No file was completed, so there is none to delete.
  EXPECT_TRUE(step(events::SpillFailed{.key = "k", .error = "disk full"}).empty());
  // The value was kept only for the spill, so the failure ends its stay just as a success would.
  EXPECT_FALSE(s.view().data().contains(TaskKey("k")));
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill", "Spill failed for k (freed=true, restored=false): disk full"));
}

TEST_F(SpillOutcomes, CompletedUnspillBringsTheValueBackAndStartsItsUser) {
  unspilling("k", 2000);
  compute("user", keys({"k"}));
  ASSERT_EQ(state_of("user"), S::WaitingOnDisk);
  auto out = unspill_done("k");
  // The task starts with the value in hand before the file is ordered deleted.
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"Execute", "DeleteSpillFile"}));
  // The value travels inside Execute, so the run does not depend on the file that goes next.
  EXPECT_EQ(text_of(as<Execute>(out[0]).inputs.at(TaskKey("k"))), "read back");
  EXPECT_EQ(as<DeleteSpillFile>(out[1]).path, "/spill/k.bin");
  EXPECT_EQ(s.view().managed_bytes(), 2000u);
  EXPECT_EQ(s.view().current_spilled_bytes(), 0u);
  EXPECT_FALSE(s.view().spilled().contains(TaskKey("k")));
}

TEST_F(SpillOutcomes, UnspillOfAReleasedKeyDropsWhatWasRead) {
  unspilling("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  LogCapture logs;
  auto out = unspill_done("k");
  // The old file is still cleaned up by the outcome, while the value just read is thrown away.
  ASSERT_EQ(kinds(out), std::vector<std::string>{"DeleteSpillFile"});
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/k.bin");
  EXPECT_FALSE(s.view().data().contains(TaskKey("k")));
  EXPECT_FALSE(s.view().spilled().contains(TaskKey("k")));
  EXPECT_EQ(s.view().current_spilled_bytes(), 0u);
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill", "Discarding stale unspill of k (freed=true, restored=false)"));
}

TEST_F(SpillOutcomes, UnspillOfAKeyStoredAgainKeepsTheNewValue) {
  unspilling("k", 2000);
  // The new value is smaller than the one on disk, so a mix-up of the two sizes would show in the
  // totals below.
  hold("k", 500, value_of("newer"));
  auto out = unspill_done("k");
  ASSERT_EQ(kinds(out), std::vector<std::string>{"DeleteSpillFile"});
  EXPECT_EQ(text_of(s.view().data().at(TaskKey("k"))), "newer");
  EXPECT_EQ(s.view().data_sizes().at(TaskKey("k")), 500);
  // Adding the value read back would give 2500, and replacing the new one would give 2000.
  EXPECT_EQ(s.view().managed_bytes(), 500u);
  EXPECT_EQ(s.view().current_spilled_bytes(), 0u);
}

TEST_F(SpillOutcomes, FailedUnspillOfAReleasedKeyForgetsTheEntryWithoutDeleting) {
  unspilling("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  LogCapture logs;
  // Contrast this with a completed unspill of a freed key, which orders the file deleted; after a
  // failed read the entry and its bytes are merely forgotten.
  EXPECT_TRUE(step(events::UnspillFailed{.key = "k", .error = "gone"}).empty());
  EXPECT_FALSE(s.view().spilled().contains(TaskKey("k")));
  EXPECT_EQ(s.view().current_spilled_bytes(), 0u);
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill", "Unspill failed for k (freed=true, restored=false): gone"));
}

TEST_F(SpillOutcomes, UnexplainedUnspillFailureIsFatal) {
  unspilling("k");
  // These two keys are there to fill the lists in the message. Since k is missing from the
  // unspilling list, its in-flight mark is cleared before the text is built, while its spilled
  // entry is still counted.
  tables_for_setup(s).spilling.insert("s1");
  tables_for_setup(s).unspilling.insert("u1");
  // drive is called directly because this outcome is an error result and not a list of
  // instructions.
  auto out = drive(s, events::UnspillFailed{.key = "k", .error = "No such file"}, now);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "FATAL: Unspill failed for key 'k' with error: No such file. Path in spilled map: \"/spill/k.bin\". "
            "This is a bug - spill files should never go missing. Spilled entries: 1, Active spilling: {\"s1\"}, "
            "Active unspilling: {\"u1\"}");

  // Nothing further is applied after it.
  auto next = drive(s, events::FreeKeys{.keys = keys({"k"})}, now);
  ASSERT_FALSE(next);
  // The record keeps its first fatal error and returns it for later events, so the FreeKeys leaves
  // the spilled entry in place.
  EXPECT_EQ(next.error(), out.error());
  EXPECT_TRUE(s.view().spilled().contains(TaskKey("k")));

  // A new record is needed, as the first one no longer accepts events.
  WorkerStateData w("w", 1, SpillSettings{});
  auto missing = drive(w, events::UnspillFailed{.key = "x", .error = "e"}, now);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("Path in spilled map: NOT IN SPILLED MAP."), std::string::npos);
}


// A paused worker starts one task only while no disk work is in flight, so
// every disk outcome must give it that chance: nothing else asks again.
TEST_F(SpillOutcomes, EveryOutcomeLetsAPausedWorkerStartItsNextTask) {
  using Outcome = std::function<void(const std::string&)>;
  // Each entry ends the spill of the key it is given; where the key is freed, that happens first,
  // while the spill is in flight.
  const std::vector<std::pair<std::string, Outcome>> outcomes = {
      {"failed spill", [this](const std::string& k) { step(events::SpillFailed{.key = k, .error = "disk full"}); }},
      {"spill of a freed key",
       [this](const std::string& k) {
         step(events::FreeKeys{.keys = {TaskKey(k)}});
         spill_done(k);
       }},
      {"failed spill of a freed key",
       [this](const std::string& k) {
         step(events::FreeKeys{.keys = {TaskKey(k)}});
         step(events::SpillFailed{.key = k, .error = "disk full"});
       }},
  };
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(outcomes[i].first);
    const std::string k = fmt::format("k{}", i), next = fmt::format("next{}", i);
    // The pause is lifted so that the helper's own task can run and finish, then set again before
    // the next task is queued.
    tables_for_setup(s).paused = false;
    spilling(k);
    tables_for_setup(s).paused = true;
    compute(next);
    ASSERT_EQ(state_of(next), S::Ready);  // held back by the spill in flight
    outcomes[i].second(k);
    // No other event follows the outcome, so the start must come from handling the outcome itself.
    EXPECT_EQ(state_of(next), S::Executing);
    // This empties the executing set; a task left running would block the start in the next round.
    finish(next);
  }
}

}  // namespace
