// Outcomes of spills and unspills, including keys released or stored again
// while the disk operation was in flight.

#include <functional>

#include "worker_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::worker;
using namespace zelkor::core::worker::test_support;
using S = WorkerTaskState;

namespace {

class SpillOutcomes : public WorkerTest {
 protected:
  // A finished task whose value the policy has ordered spilled.
  void spilling(std::string_view key, std::int64_t nbytes = 2000) {
    compute(key);
    finish(key, nbytes);
    s.spilling.insert(key);
  }
  // A value on disk whose unspill has been ordered.
  void unspilling(std::string_view key, std::int64_t nbytes = 2000) {
    hold_on_disk(key, nbytes);
    s.unspilling.insert(key);
  }
  Instructions spill_done(std::string_view key, std::string path = "/spill/new") {
    return step(events::SpillComplete{.key = key, .path = std::move(path)});
  }
  Instructions unspill_done(std::string_view key) {
    return step(events::UnspillComplete{.key = key, .value = value_of("read back")});
  }
};

TEST_F(SpillOutcomes, CompletedSpillMovesTheValueToDiskAndItsUsersToWaiting) {
  s.nthreads = 0;
  spilling("k", 2000);
  hold("other", 10);
  compute("ready-user", keys({"k", "other"}));
  compute("waiting-user", keys({"k", "absent"}));
  ASSERT_EQ(state_of("ready-user"), S::Ready);
  const auto managed = s.managed_bytes;

  EXPECT_TRUE(spill_done("k", "/spill/k_1.spill").empty());
  EXPECT_EQ(state_of("k"), S::Disk);
  EXPECT_FALSE(s.data.contains(TaskKey("k")));
  EXPECT_EQ(s.spilled.at(TaskKey("k")), (SpilledEntry{"/spill/k_1.spill", 2000}));
  EXPECT_EQ(s.data_sizes.at(TaskKey("k")), 2000);
  EXPECT_EQ(s.managed_bytes, managed - 2000);
  EXPECT_EQ(s.current_spilled_bytes, 2000u);
  EXPECT_FALSE(s.spilling.contains(TaskKey("k")));
  EXPECT_EQ(state_of("ready-user"), S::WaitingOnDisk);
  EXPECT_TRUE(s.tasks.at(TaskKey("ready-user")).waiting_for_disk.contains(TaskKey("k")));
  EXPECT_TRUE(s.tasks.at(TaskKey("waiting-user")).waiting_for_disk.contains(TaskKey("k")));
}

TEST_F(SpillOutcomes, SpillOfAReleasedKeyDeletesTheNewFileFirst) {
  spilling("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  ASSERT_TRUE(s.data.contains(TaskKey("k")));
  LogCapture logs;
  auto out = spill_done("k");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/new");
  EXPECT_FALSE(s.data.contains(TaskKey("k")));
  EXPECT_FALSE(s.spilled.contains(TaskKey("k")));
  EXPECT_EQ(s.managed_bytes, 0u);
  EXPECT_TRUE(s.freed_while_spilling.empty());
  EXPECT_TRUE(
      logs.has(LogLevel::Debug, "spill", "Deleting stale spill file for k (freed=true, restored=false)"));
}

TEST_F(SpillOutcomes, SpillOfAKeyStoredAgainKeepsTheNewValue) {
  spilling("k");
  s.store_data("k", value_of("newer"), 3000, now);
  auto out = spill_done("k");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/new");
  EXPECT_EQ(text_of(s.data.at(TaskKey("k"))), "newer");
  EXPECT_FALSE(s.spilled.contains(TaskKey("k")));
  EXPECT_EQ(s.managed_bytes, 3000u);
  EXPECT_TRUE(s.restored_while_spilling.empty());
}

TEST_F(SpillOutcomes, LandingHeldBackDuringAReleasedSpillIsSettledAfterIt) {
  spilling("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  step(events::ReceivedToDisk{.files = {{"/spill/landed", "k", 2000}}, .from_worker = "peer-3"});
  auto out = spill_done("k");
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"DeleteSpillFile", "DataReceived"}));
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/new");
  const auto& m = message<to_scheduler::DataReceived>(out[1]);
  EXPECT_EQ(m.keys, keys({"k"}));
  EXPECT_EQ(m.from_worker, "peer-3");
  EXPECT_EQ(s.spilled.at(TaskKey("k")), (SpilledEntry{"/spill/landed", 2000}));
  EXPECT_FALSE(s.landed_while_freed.contains(TaskKey("k")));
}

TEST_F(SpillOutcomes, FailedSpillOfALiveKeyLeavesTheValueInMemory) {
  spilling("k");
  LogCapture logs;
  auto out = step(events::SpillFailed{.key = "k", .error = "disk full"});
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(logs.has(LogLevel::Error, "spill", "Spill failed: disk full"));
  EXPECT_TRUE(s.data.contains(TaskKey("k")));
  EXPECT_EQ(state_of("k"), S::Memory);
  EXPECT_FALSE(s.spilling.contains(TaskKey("k")));

  // The policy may pick it again.
  s.spill_dir = "/spill";
  s.memory_limit = 100;
  out = s.maybe_do_io();
  ASSERT_EQ(kinds(out), std::vector<std::string>{"SpillToDisk"});
}

TEST_F(SpillOutcomes, FailedSpillOfAReleasedKeyDropsTheValue) {
  spilling("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  LogCapture logs;
  EXPECT_TRUE(step(events::SpillFailed{.key = "k", .error = "disk full"}).empty());
  EXPECT_FALSE(s.data.contains(TaskKey("k")));
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill", "Spill failed for k (freed=true, restored=false): disk full"));
}

TEST_F(SpillOutcomes, CompletedUnspillBringsTheValueBackAndStartsItsUser) {
  unspilling("k", 2000);
  compute("user", keys({"k"}));
  ASSERT_EQ(state_of("user"), S::WaitingOnDisk);
  auto out = unspill_done("k");
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"Execute", "DeleteSpillFile"}));
  EXPECT_EQ(text_of(as<Execute>(out[0]).inputs.at(TaskKey("k"))), "read back");
  EXPECT_EQ(as<DeleteSpillFile>(out[1]).path, "/spill/k.bin");
  EXPECT_EQ(s.managed_bytes, 2000u);
  EXPECT_EQ(s.current_spilled_bytes, 0u);
  EXPECT_FALSE(s.spilled.contains(TaskKey("k")));
}

TEST_F(SpillOutcomes, UnspillOfAReleasedKeyDropsWhatWasRead) {
  unspilling("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  LogCapture logs;
  auto out = unspill_done("k");
  ASSERT_EQ(kinds(out), std::vector<std::string>{"DeleteSpillFile"});
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/k.bin");
  EXPECT_FALSE(s.data.contains(TaskKey("k")));
  EXPECT_FALSE(s.spilled.contains(TaskKey("k")));
  EXPECT_EQ(s.current_spilled_bytes, 0u);
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill", "Discarding stale unspill of k (freed=true, restored=false)"));
}

TEST_F(SpillOutcomes, UnspillOfAKeyStoredAgainKeepsTheNewValue) {
  unspilling("k", 2000);
  s.store_data("k", value_of("newer"), 500, now);
  auto out = unspill_done("k");
  ASSERT_EQ(kinds(out), std::vector<std::string>{"DeleteSpillFile"});
  EXPECT_EQ(text_of(s.data.at(TaskKey("k"))), "newer");
  EXPECT_EQ(s.data_sizes.at(TaskKey("k")), 500);
  EXPECT_EQ(s.managed_bytes, 500u);
  EXPECT_EQ(s.current_spilled_bytes, 0u);
}

TEST_F(SpillOutcomes, FailedUnspillOfAReleasedKeyForgetsTheEntryWithoutDeleting) {
  unspilling("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  LogCapture logs;
  EXPECT_TRUE(step(events::UnspillFailed{.key = "k", .error = "gone"}).empty());
  EXPECT_FALSE(s.spilled.contains(TaskKey("k")));
  EXPECT_EQ(s.current_spilled_bytes, 0u);
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill", "Unspill failed for k (freed=true, restored=false): gone"));
}

TEST_F(SpillOutcomes, UnexplainedUnspillFailureIsFatal) {
  unspilling("k");
  s.spilling.insert("s1");
  s.unspilling.insert("u1");
  auto out = s.handle_event(events::UnspillFailed{.key = "k", .error = "No such file"}, now);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "FATAL: Unspill failed for key 'k' with error: No such file. Path in spilled map: \"/spill/k.bin\". "
            "This is a bug - spill files should never go missing. Spilled entries: 1, Active spilling: {\"s1\"}, "
            "Active unspilling: {\"u1\"}");

  // Nothing further is applied after it.
  auto next = s.handle_event(events::FreeKeys{.keys = keys({"k"})}, now);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), out.error());
  EXPECT_TRUE(s.spilled.contains(TaskKey("k")));

  WorkerStateData w("w", 1, SpillSettings{});
  auto missing = w.handle_event(events::UnspillFailed{.key = "x", .error = "e"}, now);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("Path in spilled map: NOT IN SPILLED MAP."), std::string::npos);
}


// A paused worker starts one task only while no disk work is in flight, so
// every disk outcome must give it that chance: nothing else asks again.
TEST_F(SpillOutcomes, EveryOutcomeLetsAPausedWorkerStartItsNextTask) {
  using Outcome = std::function<void(const std::string&)>;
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
    s.paused = false;
    spilling(k);
    s.paused = true;
    compute(next);
    ASSERT_EQ(state_of(next), S::Ready);  // held back by the spill in flight
    outcomes[i].second(k);
    EXPECT_EQ(state_of(next), S::Executing);
    finish(next);
  }
}

}  // namespace
