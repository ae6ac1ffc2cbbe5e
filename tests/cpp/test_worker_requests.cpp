// The scheduler's requests to a worker: fetch for a client, free, send to a
// peer, cancel and clear.

#include "worker_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::worker;
using namespace zelkor::core::worker::test_support;
using S = WorkerTaskState;

namespace {

class WorkerRequests : public WorkerTest {};

// No task exists for these keys, so nothing has to wait. The unknown key stays in the list and the
// order of the request is kept.
TEST_F(WorkerRequests, GetDataPassesTheKeysOnUnchecked) {
  auto out = step(events::GetData{.keys = keys({"b", "nowhere", "a"}), .for_client = "client-1"});
  ASSERT_EQ(kinds(out), std::vector<std::string>{"SendDataForClients"});
  EXPECT_EQ(as<SendDataForClients>(out[0]).keys, keys({"b", "nowhere", "a"}));
  EXPECT_EQ(as<SendDataForClients>(out[0]).client, "client-1");
}

// Each spilled value gets a message of its own with its path, while the values in memory share one
// message in the order they were asked for. A key held in neither place is remembered with the
// peer's address until its value exists.
TEST_F(WorkerRequests, SendDataSendsSpilledFirstMemoryLastAndParksTheRest) {
  hold("mem");
  hold_on_disk("disk");
  hold("mem2");
  auto out = step(events::SendData{.keys = keys({"mem", "later", "disk", "mem2"}), .to_worker = "peer"});
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"SendSpilledToWorker", "SendDataToWorker"}));
  const auto& spilled = as<SendSpilledToWorker>(out[0]);
  EXPECT_EQ(spilled.key, "disk");
  EXPECT_EQ(spilled.path, "/spill/disk.bin");
  EXPECT_EQ(spilled.to_worker, "peer");
  EXPECT_EQ(as<SendDataToWorker>(out[1]).keys, keys({"mem", "mem2"}));
  EXPECT_EQ(s.view().pending_sends().at(TaskKey("later")), std::vector<WorkerAddress>{"peer"});

  // The parked send goes out when the key's task completes.
  compute("later");
  // The finished task is reported to the scheduler first; the parked send follows in the same
  // step.
  out = finish("later");
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"TaskFinished", "SendDataToWorker"}));
  EXPECT_EQ(as<SendDataToWorker>(out[1]).keys, keys({"later"}));
}

TEST_F(WorkerRequests, SendDataForAKeyReleasedDuringItsSpillIsParked) {
  hold("k", 5000);
  // Marks a spill as under way by hand, so its outcome never arrives in this test. Once freed, the
  // key counts as not held: the send is parked for a later value, and the one being spilled is not
  // passed on.
  tables_for_setup(s).spilling.insert("k");
  step(events::FreeKeys{.keys = keys({"k"})});
  EXPECT_TRUE(step(events::SendData{.keys = keys({"k"}), .to_worker = "peer"}).empty());
  EXPECT_EQ(s.view().pending_sends().at(TaskKey("k")), std::vector<WorkerAddress>{"peer"});
}

TEST_F(WorkerRequests, CancelForgetsQueuedTasks) {
  // With no threads nothing can start, so the three tasks stay in three different places: ready to
  // run, waiting for an absent input, and waiting for an input on disk.
  tables_for_setup(s).nthreads = 0;
  hold_on_disk("d");
  compute("ready");
  compute("waiting", keys({"absent"}));
  compute("on-disk", keys({"d"}));
  // Parks a send on a task that is about to be cancelled, so that the check on pending_sends below
  // has something to lose.
  step(events::SendData{.keys = keys({"ready"}), .to_worker = "peer"});
  for (auto key : {"ready", "waiting", "on-disk"}) {
    SCOPED_TRACE(key);
    // Not running: answered at once.
    auto out = step(events::CancelCompute{.key = key});
    ASSERT_EQ(kinds(out), std::vector<std::string>{"CancelComputeDone"});
    EXPECT_EQ(message<to_scheduler::CancelComputeDone>(out[0]).keys, keys({key}));
    EXPECT_FALSE(s.view().tasks().contains(TaskKey(key)));
  }
  EXPECT_TRUE(s.view().ready().empty());
  EXPECT_TRUE(s.view().waiting().empty());
  EXPECT_TRUE(s.view().waiting_on_disk().empty());
  EXPECT_TRUE(s.view().pending_sends().empty());
  // The inputs must forget the cancelled tasks too, or a value arriving later would still lead to
  // a task that has no record.
  EXPECT_FALSE(s.view().dependents().contains(TaskKey("absent")));
  EXPECT_FALSE(s.view().dependents().contains(TaskKey("d")));
  EXPECT_TRUE(s.view().spilled().contains(TaskKey("d")));  // inputs stay
  // With two threads free, an entry left behind in a queue would now be started, so an empty
  // result shows that none remains.
  tables_for_setup(s).nthreads = 2;
  EXPECT_TRUE(release_nothing().empty());
}

// The scheduler let go of a finished run whose report may still be on its
// way, and may give the key other work right behind the cancel: the value
// goes with the cancel, and a new request for the key is new work.
TEST_F(WorkerRequests, CancelOfAHeldTaskDropsItsValue) {
  compute("m");
  finish("m");
  compute("d");
  finish("d", 300);
  // Moves "d" to disk by hand. The data, the byte total, the spill entry and the task state have
  // to change together: leaving out the subtraction of 300 would keep managed_bytes from reaching
  // zero at the end.
  tables_for_setup(s).data.erase(TaskKey("d"));
  tables_for_setup(s).managed_bytes -= 300;
  tables_for_setup(s).spilled.insert_or_assign(TaskKey("d"), SpilledEntry{"/spill/d", 300});
  tables_for_setup(s).tasks.at(TaskKey("d")).state = S::Disk;

  EXPECT_EQ(kinds(step(events::CancelCompute{.key = "m"})), std::vector<std::string>{"CancelComputeDone"});
  auto out = step(events::CancelCompute{.key = "d"});
  // The cancel is answered first and the file deleted after it. For "m", which is only in memory,
  // the answer is all there is.
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"CancelComputeDone", "DeleteSpillFile"}));
  EXPECT_EQ(as<DeleteSpillFile>(out[1]).path, "/spill/d");
  EXPECT_TRUE(s.view().tasks().empty());
  EXPECT_TRUE(s.view().data().empty());
  EXPECT_TRUE(s.view().spilled().empty());
  EXPECT_EQ(s.view().managed_bytes(), 0u);

  // Same key, different work: the worker has to execute the new bytes and not report the earlier
  // result again.
  events::ComputeTask again{.key = "m", .run_spec = SharedBytes(std::string_view("other work"))};
  out = step(std::move(again));
  ASSERT_EQ(kinds(out), std::vector<std::string>{"Execute"});
  EXPECT_EQ(as<Execute>(out[0]).run_spec.view(), "other work");
}

// A value pushed here goes with a cancel as with a FreeKeys, and is
// reported freed.
TEST_F(WorkerRequests, CancelOfAHeldPushedValueReportsItFreed) {
  compute("p");
  finish("p");
  // Marks the value as pushed by hand. This entry alone brings about the second message; the test
  // above cancels a held value without it and gets only CancelComputeDone.
  tables_for_setup(s).received_by_push.insert(TaskKey("p"));
  auto out = step(events::CancelCompute{.key = "p"});
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"CancelComputeDone", "PushedDataFreed"}));
  EXPECT_EQ(message<to_scheduler::PushedDataFreed>(out[1]).keys, keys({"p"}));
  EXPECT_TRUE(s.view().received_by_push().empty());
  EXPECT_TRUE(s.view().data().empty());
}

TEST_F(WorkerRequests, CancelOfARunningTaskWaitsForItsOutcome) {
  hold("in");
  // The input is named twice, as a dependency and as a key to release on completion, so that the
  // test can see the cancel clear both.
  compute("t", keys({"in"}), {2, 0}, keys({"in"}));
  // Timings noted for the input on behalf of this task. The cancel has to drop them, as the
  // outcome that would have reported them will be ignored.
  tables_for_setup(s).transfer_startstops.insert_or_assign(TaskKey("in"), Startstop{StartstopAction::Transfer, 1, 2});
  tables_for_setup(s).unspill_startstops.insert_or_assign(TaskKey("in"), Startstop{StartstopAction::Disk, 1, 2});
  step(events::CancelCompute{.key = "t"});
  // The thread is still busy, so the task keeps its slot. Its record stays as well, marked
  // Released and emptied of inputs, priority and work.
  EXPECT_TRUE(s.view().executing().contains(TaskKey("t")));
  // A reference into the task table, so it is read only before finish() below, which may change or
  // remove the record.
  const auto& rec = s.view().tasks().at(TaskKey("t"));
  EXPECT_EQ(rec.state, S::Released);
  EXPECT_TRUE(rec.dependencies.empty());
  EXPECT_TRUE(rec.release_on_complete.empty());
  EXPECT_FALSE(rec.priority);
  EXPECT_FALSE(rec.run_spec);
  EXPECT_TRUE(s.view().transfer_startstops().empty());
  EXPECT_TRUE(s.view().unspill_startstops().empty());
  EXPECT_FALSE(s.view().dependents().contains(TaskKey("in")));

  // The outcome, either kind, reports only that the thread is free.
  EXPECT_EQ(kinds(finish("t")), std::vector<std::string>{"CancelComputeDone"});
  EXPECT_FALSE(s.view().executing().contains(TaskKey("t")));
  // The input survives because the cancel emptied release_on_complete; otherwise the end of the
  // run could have released it.
  EXPECT_TRUE(s.view().data().contains(TaskKey("in")));
}

// Freeing a running task keeps its record until the outcome comes back:
// without one the outcome would be discarded and the slot never given back.
TEST_F(WorkerRequests, FreeKeysOfARunningTaskWaitsForItsOutcome) {
  hold("in");
  compute("t", keys({"in"}));
  ASSERT_TRUE(s.view().executing().contains(TaskKey("t")));
  step(events::FreeKeys{.keys = keys({"t"})});
  ASSERT_TRUE(s.view().tasks().contains(TaskKey("t")));
  EXPECT_EQ(s.view().tasks().at(TaskKey("t")).state, S::Released);
  EXPECT_FALSE(s.view().dependents().contains(TaskKey("in")));
  // Unlike a cancel, a free is not answered when the run ends: the outcome gives back the slot,
  // removes the record and sends nothing.
  EXPECT_TRUE(finish("t").empty());
  EXPECT_FALSE(s.view().executing().contains(TaskKey("t")));
  EXPECT_FALSE(s.view().tasks().contains(TaskKey("t")));
}

TEST_F(WorkerRequests, FreeKeysOfAFinishedTaskStartsTheNextAndDeletesItsFile) {
  // One thread makes the order certain: "t" runs first, "next" takes over when it finishes, and
  // "third" has to queue.
  tables_for_setup(s).nthreads = 1;
  compute("t");
  compute("next");
  finish("t");  // starts "next"
  compute("third");
  // Puts the finished value on disk by hand, so that freeing it has a file to delete.
  tables_for_setup(s).data.erase(TaskKey("t"));
  tables_for_setup(s).managed_bytes = 0;
  tables_for_setup(s).spilled.insert_or_assign(TaskKey("t"), SpilledEntry{"/spill/t", 100});
  // The unknown key is passed over without a message. "next" still holds the only thread, so the
  // free itself starts nothing.
  auto out = step(events::FreeKeys{.keys = keys({"t", "unknown"})});
  ASSERT_EQ(kinds(out), std::vector<std::string>{"DeleteSpillFile"});
  EXPECT_FALSE(s.view().tasks().contains(TaskKey("t")));
  EXPECT_EQ(executed(finish("next")), std::vector<std::string>{"third"});
}

TEST_F(WorkerRequests, ClearStateKeepsOnlyValuesWithDiskOperationsInFlight) {
  enable_tracing(1000);
  hold("a", 10);
  hold("spilling", 5000);
  hold_on_disk("d", 70);
  // Two disk operations are under way, one writing out a held value and one receiving a new one.
  // Both will still report after the clear, so their keys have to be remembered as freed.
  tables_for_setup(s).spilling.insert("spilling");
  tables_for_setup(s).receiving_to_disk.insert("incoming");
  compute("t", keys({"absent"}));
  // Every figure gets a value other than its default, so the checks below can tell what the clear
  // resets from what it leaves alone.
  tables_for_setup(s).paused = true;
  tables_for_setup(s).paused_since = 5;
  tables_for_setup(s).pause_count = 3;
  tables_for_setup(s).idle = true;
  tables_for_setup(s).spill_count = 9;
  tables_for_setup(s).recv_bytes = 9;
  tables_for_setup(s).spill_prefixes["x"] = SpillPrefixMetrics{};
  tables_for_setup(s).next_dispatch_id = 12;
  tables_for_setup(s).spill_file_counter = 4;
  SpanEvent span;
  span.name = "worker.test";
  record_span(span);

  auto out = step(events::ClearState{});
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"DeleteSpillFile", "StateCleared"}));
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/d.bin");
  const auto& m = message<to_scheduler::StateCleared>(out[1]);
  EXPECT_EQ(m.worker, s.view().address());
  // The one value left is "spilling"; "a" is dropped at once and "d" goes with its file.
  EXPECT_EQ(m.data_count, 1u);
  EXPECT_EQ(m.spilled_count, 0u);

  EXPECT_TRUE(s.view().tasks().empty());
  EXPECT_TRUE(s.view().dependents().empty());
  EXPECT_TRUE(s.view().waiting().empty());
  EXPECT_TRUE(s.view().ready().empty());
  EXPECT_TRUE(s.view().freed_while_spilling().contains(TaskKey("spilling")));
  EXPECT_TRUE(s.view().freed_while_receiving().contains(TaskKey("incoming")));
  // Of the 10 and 5000 bytes in memory only the value being spilled still counts.
  EXPECT_EQ(s.view().managed_bytes(), 5000u);
  EXPECT_EQ(s.view().current_spilled_bytes(), 0u);
  EXPECT_FALSE(s.view().paused());
  EXPECT_FALSE(s.view().paused_since());
  EXPECT_FALSE(s.view().idle());
  // The pause count is carried over, as are the dispatch and spill file numbers below, so numbers
  // given out before the clear are not given out again.
  EXPECT_EQ(s.view().pause_count(), 3u);
  EXPECT_EQ(s.view().spill_count(), 0u);
  EXPECT_EQ(s.view().recv_bytes(), 0u);
  EXPECT_TRUE(s.view().spill_prefixes().empty());
  EXPECT_EQ(s.view().next_dispatch_id(), 12u);
  EXPECT_EQ(s.view().spill_file_counter(), 4u);
  // The span recorded before the clear is gone as well.
  EXPECT_TRUE(take_spans().empty());

  // The spill in flight settles the kept value.
  out = step(events::SpillComplete{.key = "spilling", .path = "/spill/late"});
  ASSERT_FALSE(out.empty());
  // The spill ends after its key was freed, so its new file is deleted instead of being entered as
  // spilled. Only now does the value leave memory, taking the total from 5000 to 0.
  EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/late");
  EXPECT_TRUE(s.view().data().empty());
  EXPECT_EQ(s.view().managed_bytes(), 0u);
}

}  // namespace
