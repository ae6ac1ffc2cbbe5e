// Worker task state: compute requests, transitions, execution start and
// execution outcomes.

#include "worker_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::worker;
using namespace zelkor::core::worker::test_support;
using S = WorkerTaskState;

namespace {

// Sends compute requests, pushes, cancels and execution outcomes to a worker record and checks the
// instructions together with the tables. A request goes to Ready, Waiting or WaitingOnDisk by
// where its inputs are, starts when a slot is free, and ends through finish or erred, which can
// start the next task in the same step. To hold tasks in the queue, tests set nthreads to 0, then
// raise it and call release_nothing, a step that changes nothing else but lets queued work start.
// Instruction order counts: reports come before the starts they make possible.
class WorkerState : public WorkerTest {};

TEST_F(WorkerState, FreshRecordIsEmptyAndStartsNothing) {
  EXPECT_TRUE(s.view().tasks().empty());
  EXPECT_TRUE(s.view().data().empty());
  EXPECT_EQ(s.view().managed_bytes(), 0u);
  EXPECT_EQ(s.view().current_spilled_bytes(), 0u);
  EXPECT_FALSE(s.view().paused());
  // A new record is not yet idle; it becomes so in the first step that finds nothing to run.
  EXPECT_FALSE(s.view().idle());
  EXPECT_EQ(s.view().pause_fraction(), 0.8);
  // Resuming lies a little below pausing, so that a worker close to the threshold does not flip
  // between the two.
  EXPECT_EQ(s.view().resume_fraction(), 0.78);
  EXPECT_EQ(s.view().receive_to_disk_fraction(), 0.75);
  EXPECT_TRUE(release_nothing().empty());
}

TEST_F(WorkerState, ComputeWithInputsInMemoryExecutesInTheSameStep) {
  hold("x", 10);
  auto out = compute("t", keys({"x"}), {3, 1}, {}, TraceContext{.trace_id = 11, .span_id = 22});
  ASSERT_EQ(kinds(out), std::vector<std::string>{"Execute"});
  const auto& e = as<Execute>(out[0]);
  EXPECT_EQ(e.key, "t");
  EXPECT_EQ(e.run_spec.view(), "payload");
  ASSERT_EQ(e.inputs.size(), 1u);
  EXPECT_EQ(text_of(e.inputs.at(TaskKey("x"))), "x");
  EXPECT_EQ(e.trace_id, 11u);
  // The request's span id becomes the parent of whatever span the execution opens.
  EXPECT_EQ(e.parent_span_id, 22u);
  // Ids count from 0, so 0 is a valid id and cannot be read as "not started".
  EXPECT_EQ(e.dispatch_id, 0u);
  EXPECT_EQ(state_of("t"), S::Executing);
  EXPECT_TRUE(s.view().executing().contains(TaskKey("t")));
  EXPECT_EQ(s.view().tasks().at(TaskKey("t")).dispatch_id, 0u);
  EXPECT_EQ(s.view().next_dispatch_id(), 1u);
  // The payload is shared with the record, not copied.
  EXPECT_GE(e.run_spec.use_count(), 2);
}

TEST_F(WorkerState, TaskWithoutDependenciesCarriesNoInputs) {
  auto out = compute("t");
  ASSERT_EQ(kinds(out), std::vector<std::string>{"Execute"});
  EXPECT_TRUE(as<Execute>(out[0]).inputs.empty());
}

TEST_F(WorkerState, FirstStateFollowsWhereTheInputsAre) {
  hold("mem");
  hold_on_disk("disk");
  // Nothing is missing for this task, but one input is on disk; the next one lacks an input
  // altogether and so waits for data.
  compute("a", keys({"mem", "disk"}));
  compute("b", keys({"mem", "absent"}));
  EXPECT_EQ(state_of("a"), S::WaitingOnDisk);
  EXPECT_EQ(s.view().tasks().at(TaskKey("a")).waiting_for_disk, TextSet{TaskKey("disk")});
  EXPECT_EQ(state_of("b"), S::Waiting);
  EXPECT_EQ(s.view().tasks().at(TaskKey("b")).waiting_for_data, TextSet{TaskKey("absent")});
  EXPECT_TRUE(s.view().waiting().contains(TaskKey("b")));
  // Users are listed under an input even when it is already in memory, so that a task can be found
  // if the input later goes away.
  EXPECT_TRUE(s.view().dependents().at(TaskKey("mem")).contains(TaskKey("a")));
  EXPECT_TRUE(s.view().dependents().at(TaskKey("mem")).contains(TaskKey("b")));
}

TEST_F(WorkerState, InputReleasedDuringItsSpillCountsAsMissing) {
  hold("x", 2000);
  // The in-flight mark makes the FreeKeys below hold the value back instead of dropping it.
  tables_for_setup(s).spilling.insert("x");
  step(events::FreeKeys{.keys = keys({"x"})});
  ASSERT_TRUE(s.view().data().contains(TaskKey("x")));
  compute("t", keys({"x"}));
  // The value can still be found in memory but is due to go when the spill ends, so a new task
  // must not count on it.
  EXPECT_EQ(state_of("t"), S::Waiting);
}

TEST_F(WorkerState, SlotsAreCountedAgainstNthreads) {
  // nthreads = 2: two of four start; each completion starts one more.
  auto out = compute("a", {}, {1, 0});
  append(out, compute("b", {}, {2, 0}));
  append(out, compute("c", {}, {3, 0}));
  append(out, compute("d", {}, {4, 0}));
  // The first two take both slots and the other two queue.
  EXPECT_EQ(executed(out), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.view().ready().size(), 2u);
  EXPECT_EQ(executed(finish("a")), std::vector<std::string>{"c"});
  EXPECT_EQ(s.view().executing().size(), 2u);
  // An error gives its slot back just as a completion does.
  EXPECT_EQ(executed(erred("b")), std::vector<std::string>{"d"});
}

TEST_F(WorkerState, ReadyTasksStartInPriorityOrderTiesInArrivalOrder) {
  // Without slots the four tasks collect in the queue, so their order is decided by the queue and
  // not by when they arrived.
  tables_for_setup(s).nthreads = 0;
  compute("late", {}, {5, 0});
  compute("first", {}, {1, 0});
  compute("tie-a", {}, {3, 0});
  compute("tie-b", {}, {3, 0});
  std::vector<std::string> order;
  tables_for_setup(s).nthreads = 1;
  // The loop just runs four times, once for each task; its keys are not used.
  for (auto key : {"", "", "", ""}) {
    (void)key;
    auto out = release_nothing();
    ASSERT_EQ(out.size(), 1u);
    auto k = as<Execute>(out[0]).key;
    order.push_back(k.str());
    // The slot is freed by hand, because a finish would start the next task in its own step and
    // leave nothing for the next round.
    tables_for_setup(s).executing.erase(k);
  }
  // The lower priority value starts first: 1, then the two 3s as they came, then 5.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "tie-a", "tie-b", "late"}));
}

TEST_F(WorkerState, DuplicateRequestForLiveTaskIsIgnored) {
  struct Case {
    const char* name;
    S state;
  };
  for (const Case& c : {Case{"Memory", S::Memory}, Case{"Ready", S::Ready}, Case{"Executing", S::Executing},
                        Case{"Error", S::Error}}) {
    SCOPED_TRACE(c.name);
    // With no threads the first request stays unstarted, and a new record for each case keeps the
    // states apart.
    WorkerStateData w("w", 0, SpillSettings{});
    events::ComputeTask first{.key = "t", .priority = {1, 0}, .run_spec = SharedBytes(std::string_view("one"))};
    ASSERT_TRUE(drive(w, first, now));
    // The state is written directly, so one short path covers states that would otherwise take
    // different events to reach.
    tables_for_setup(w).tasks.at(TaskKey("t")).state = c.state;
    LogCapture logs;
    events::ComputeTask again{.key = "t", .priority = {9, 9}, .run_spec = SharedBytes(std::string_view("two"))};
    auto out = drive(w, again, now);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(logs.has(LogLevel::Debug, "execution",
                         std::string("t: ignoring stale ComputeTask while worker task is ") + c.name));
    // The request is traced with its own priority before it is turned away.
    EXPECT_TRUE(logs.has(LogLevel::Trace, "execution", "t: received with priority (9, 9)"));
    const auto& rec = w.view().tasks().at(TaskKey("t"));
    // The second request must leave both priority and payload alone, or a run could start with a
    // mix of the two.
    EXPECT_EQ(rec.priority, (TaskPriority{1, 0}));
    EXPECT_EQ(rec.run_spec->view(), "one");
  }
}

TEST_F(WorkerState, RequestAfterCancelWaitsForTheRunningExecution) {
  auto out = compute("t");
  ASSERT_EQ(executed(out), std::vector<std::string>{"t"});
  const auto first_id = as<Execute>(out[0]).dispatch_id;
  // Running: answered when the run ends.
  EXPECT_TRUE(step(events::CancelCompute{.key = "t"}).empty());
  // A cancel does not stop the run, so the slot stays taken.
  EXPECT_TRUE(s.view().executing().contains(TaskKey("t")));

  // Deferred: stored, nothing started while the old execution runs.
  EXPECT_TRUE(compute("t", {}, {4, 0}).empty());
  // Released together with a stored run_spec marks a request that waits for the old run to end.
  EXPECT_EQ(state_of("t"), S::Released);
  ASSERT_TRUE(s.view().tasks().at(TaskKey("t")).run_spec);

  // The old execution's result is stale: only the freed thread is reported,
  // and the new request starts with a fresh dispatch id.
  out = step(events::TaskFinished{.key = "t", .nbytes = 5});
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"CancelComputeDone", "Execute"}));
  // The new id keeps the two runs of the same key apart.
  EXPECT_NE(as<Execute>(out[1]).dispatch_id, first_id);
  EXPECT_EQ(state_of("t"), S::Executing);
  EXPECT_EQ(s.view().tasks().at(TaskKey("t")).dispatch_id, as<Execute>(out[1]).dispatch_id);
}

TEST_F(WorkerState, DispatchIdsGrowByOneAcrossTasksAndReruns) {
  auto out = compute("a");
  append(out, compute("b"));
  finish("a");
  // This removes the finished record; otherwise the next request for "a" would be ignored as a
  // duplicate.
  step(events::FreeKeys{.keys = keys({"a"})});
  append(out, compute("a"));
  std::vector<std::uint64_t> ids;
  for (const auto& i : out) ids.push_back(as<Execute>(i).dispatch_id);
  // The rerun of "a" gets 2 and not its old 0, since ids belong to starts and not to keys.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST_F(WorkerState, ReadyTaskWhoseInputWasSpilledWaitsOnDisk) {
  tables_for_setup(s).nthreads = 0;
  // The input is in memory when the task is queued, so the loss can only be noticed when the task
  // is about to start.
  hold("x");
  compute("t", keys({"x"}));
  ASSERT_EQ(state_of("t"), S::Ready);
  // The value moved to disk behind the policy's back.
  tables_for_setup(s).spilled.insert_or_assign(TaskKey("x"), SpilledEntry{"/spill/x", 100});
  tables_for_setup(s).data.erase(TaskKey("x"));
  tables_for_setup(s).nthreads = 1;
  // Inputs are looked up again at the start; one found on disk moves the task to the other queue
  // instead of running it.
  EXPECT_TRUE(release_nothing().empty());
  EXPECT_EQ(state_of("t"), S::WaitingOnDisk);
  EXPECT_TRUE(s.view().waiting_on_disk().contains(ReadyTask{"t", {}}));
  EXPECT_FALSE(s.view().ready().contains(ReadyTask{"t", {}}));
  EXPECT_EQ(s.view().tasks().at(TaskKey("t")).waiting_for_disk, TextSet{TaskKey("x")});
  // A start that is called off uses up no dispatch id.
  EXPECT_EQ(s.view().next_dispatch_id(), 0u);
}

TEST_F(WorkerState, ReadyTaskWithMissingInputErrs) {
  tables_for_setup(s).nthreads = 0;
  hold("x");
  compute("t", keys({"x"}));
  // The value is gone from memory and was never spilled, so there is no place to fetch it from.
  // Editing the table directly also skips the events that would have sent the task back to
  // Waiting.
  tables_for_setup(s).data.erase(TaskKey("x"));
  tables_for_setup(s).nthreads = 1;
  auto out = release_nothing();
  ASSERT_EQ(kinds(out), std::vector<std::string>{"TaskErred"});
  const auto& m = message<to_scheduler::TaskErred>(out[0]);
  const std::string text = "Worker invariant violation: task t was Ready but missing dependencies [\"x\"]";
  EXPECT_EQ(m.traceback, text);
  // The exception carries the same text as the traceback, as plain bytes.
  EXPECT_EQ(m.exception, Bytes(text.begin(), text.end()));
  EXPECT_EQ(m.worker, s.view().address());
  EXPECT_EQ(state_of("t"), S::Error);
  // The failed start must not leave the task holding a slot.
  EXPECT_FALSE(s.view().executing().contains(TaskKey("t")));
  EXPECT_EQ(s.view().tasks().at(TaskKey("t")).dispatch_id, 0u);
  EXPECT_EQ(s.view().next_dispatch_id(), 0u);
}

// A value that goes while a task queued to run needs it sends the task back
// to wait for it: the task runs once the value lands again, instead of
// failing for want of it. The value is freed by the scheduler, or computed
// here and its run then cancelled.
TEST_F(WorkerState, ReadyTaskWhoseInputGoesWaitsForItToLandAgain) {
  const std::vector<std::string> inputs{"freed", "computed"};
  hold("freed");
  // This has to run while slots are still available, so it comes before nthreads is set to 0.
  compute("computed");
  finish("computed");
  tables_for_setup(s).nthreads = 0;
  for (const auto& k : inputs) {
    compute("after-" + k, {TaskKey(k)});
    ASSERT_EQ(state_of("after-" + k), S::Ready) << k;
  }
  step(events::FreeKeys{.keys = keys({"freed"})});
  // The run has already finished, so the cancel takes away its stored value instead of waiting for
  // an outcome.
  step(events::CancelCompute{.key = "computed"});
  for (const auto& k : inputs) {
    const std::string t = "after-" + k;
    ASSERT_FALSE(s.view().data().contains(TaskKey(k))) << k;
    EXPECT_EQ(state_of(t), S::Waiting) << k;
    EXPECT_TRUE(s.view().waiting().contains(TaskKey(t))) << k;
    EXPECT_FALSE(s.view().ready().contains(ReadyTask{TaskKey(t), {}})) << k;
    // Only the lost input is awaited, so its landing is enough to wake the task.
    EXPECT_EQ(s.view().tasks().at(TaskKey(t)).waiting_for_data, TextSet{TaskKey(k)}) << k;
  }
  // Landing the values makes the tasks ready, but with no slots they cannot start before the next
  // line.
  for (const auto& k : inputs) hold(k);
  tables_for_setup(s).nthreads = 3;
  std::vector<std::string> ran = executed(release_nothing());
  // Sorting leaves the order between the two out of the check.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"after-computed", "after-freed"}));
}

// Values carry the run of their key. A push of an earlier run than one the
// worker knows of is neither kept nor reported, a task wakes only for the
// run it was given, a request of an earlier run is ignored, and a FreeKeys
// naming a run frees only that run.
TEST_F(WorkerState, AValueOfAnEarlierRunIsNeverTakenForALaterOne) {
  auto push = [&](std::string_view key, std::uint64_t run) {
    // Pushed values hold the byte 1, so they can be told from the result with byte 2 further down.
    return step(events::DataReceived{.values = {{DataValue(Bytes{1}), TaskKey(key), 10, run}}, .from_worker = "peer"});
  };
  auto request = [&](std::string_view key, std::uint64_t run, std::vector<TaskKey> deps = {},
                     std::vector<std::uint64_t> dep_runs = {}) {
    events::ComputeTask e;
    e.key = key;
    e.run_spec = SharedBytes(std::string_view("payload"));
    e.dependencies = std::move(deps);
    e.run = run;
    // The runs line up with the dependencies by position: {x} with {7} asks for run 7 of x.
    e.dependency_runs = std::move(dep_runs);
    return step(std::move(e));
  };
  request("t", 20, {TaskKey("x")}, {7});
  ASSERT_EQ(state_of("t"), S::Waiting);

  // Run 7 is known here only from the dependency of t, and that is enough to turn run 6 away.
  EXPECT_TRUE(push("x", 6).empty());
  EXPECT_FALSE(s.view().data().contains(TaskKey("x")));
  EXPECT_EQ(state_of("t"), S::Waiting);

  auto out = push("x", 7);
  // The landing is reported with its run before the task it wakes is started.
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"DataReceived", "Execute"}));
  EXPECT_EQ(message<to_scheduler::DataReceived>(out[0]).runs, std::vector<std::uint64_t>{7});
  EXPECT_EQ(s.view().held_run(TaskKey("x")), 7u);

  // A request for x of an earlier run than the one held.
  EXPECT_TRUE(request("x", 5).empty());
  // The ignored request leaves no record behind, so x stays a plain held value.
  EXPECT_FALSE(s.view().tasks().contains(TaskKey("x")));

  // A task given another run of x than the one held waits for it.
  request("u", 21, {TaskKey("x")}, {8});
  // Run 7 is in memory, but the task was given run 8, so the older value does not satisfy it.
  EXPECT_EQ(state_of("u"), S::Waiting);

  // x of run 8 lands: a FreeKeys of run 7's copy leaves it, one of run 8 frees it.
  push("x", 8);
  EXPECT_NE(state_of("u"), S::Waiting);
  // The scheduler's order to free run 7 may cross with the arrival of run 8; naming the run keeps
  // the newer value from being lost.
  EXPECT_TRUE(step(events::FreeKeys{.keys = keys({"x"}), .runs = {7}}).empty());
  EXPECT_EQ(s.view().held_run(TaskKey("x")), 8u);
  step(events::FreeKeys{.keys = keys({"x"}), .runs = {8}});
  EXPECT_FALSE(s.view().data().contains(TaskKey("x")));
  // The run number goes together with the value. A leftover one would make later pushes be judged
  // against a value no longer held.
  EXPECT_TRUE(s.view().held_runs().empty());

  // A later run's value pushed while an earlier run of the key executes here
  // outlives that run: the run's result is not stored over it, and the run's
  // cancel leaves it.
  finish("u");
  request("y", 30);
  // The slot freed by u lets y start; t still takes the other one.
  ASSERT_EQ(state_of("y"), S::Executing);
  // Run 31 lands under the key that run 30 is still computing.
  push("y", 31);
  // The outcome is given in full, with the id of the current dispatch and a value of its own, so
  // that both values compete for the same key.
  feed(inputs::ExecutionFinished{.key = TaskKey("y"),
                                 .dispatch_id = s.view().tasks().at(TaskKey("y")).dispatch_id,
                                 .value = DataValue(Bytes{2}),
                                 .nbytes = 10,
                                 .thread_id = 7,
                                 .startstops = {}});
  step(events::CancelCompute{.key = "y"});
  EXPECT_FALSE(s.view().tasks().contains(TaskKey("y")));
  // The cancel removes the record of run 30 but leaves the value, which belongs to run 31.
  EXPECT_EQ(s.view().held_run(TaskKey("y")), 31u);
  EXPECT_EQ(text_of(s.view().data().at(TaskKey("y"))), text_of(DataValue(Bytes{1})));
}

TEST_F(WorkerState, RecommendationsForUnknownOrCurrentStatesDoNothing) {
  tables_for_setup(s).nthreads = 0;
  compute("t");
  LogCapture logs;
  Recommendations recs;
  // The first key has no record and the second is already in the state asked for.
  recs.insert(TaskKey("nobody"), S::Ready);
  recs.insert(TaskKey("t"), S::Ready);
  // The recommendations are processed directly, because the point is how the table handles them
  // and not which event makes them.
  EXPECT_TRUE(zelkor::core::worker::testing::WorkerTableSetup::process_recs(s, recs, now).empty());
  // Being silent sets these two cases apart from an unsupported transition, which logs a warning.
  EXPECT_TRUE(logs.entries.empty());
  EXPECT_EQ(state_of("t"), S::Ready);
}

TEST_F(WorkerState, LaterRecommendationForAKeyReplacesTheEarlier) {
  tables_for_setup(s).nthreads = 0;
  compute("t", keys({"absent"}));
  Recommendations recs;
  recs.insert(TaskKey("t"), S::Ready);
  // Inserting the key again overwrites its target, so the task takes one transition and never
  // passes through Ready.
  recs.insert(TaskKey("t"), S::WaitingOnDisk);
  zelkor::core::worker::testing::WorkerTableSetup::process_recs(s, recs, now);
  EXPECT_EQ(state_of("t"), S::WaitingOnDisk);
  // The one transition also has to take the task out of the set it was in.
  EXPECT_FALSE(s.view().waiting().contains(TaskKey("t")));
}

// An executor reports once per dispatch; a second outcome for a finished
// one asks for a change the transitions do not know.
TEST_F(WorkerState, UnsupportedTransitionOnlySetsTheState) {
  compute("k");
  finish("k");
  LogCapture logs;
  auto out = erred("k");
  // The error still goes to the scheduler, although the transition is not one the table knows.
  EXPECT_EQ(kinds(out), std::vector<std::string>{"TaskErred"});
  EXPECT_TRUE(logs.has(LogLevel::Warn, "lifecycle",
                       "unhandled worker transition Memory -> Error for k \u2014 setting state without queue update"));
  EXPECT_EQ(state_of("k"), S::Error);
  // Setting the state alone cleans nothing up, so the value of the first outcome is still held.
  EXPECT_TRUE(s.view().data().contains(TaskKey("k")));
}

TEST_F(WorkerState, CompletionServesPendingSendsBeforeStartingDependents) {
  compute("blocker");  // keeps one slot busy
  compute("x");
  // x has no value yet, so both requests are kept until it is computed.
  step(events::SendData{.keys = keys({"x"}), .to_worker = "peer-1"});
  step(events::SendData{.keys = keys({"x"}), .to_worker = "peer-2"});
  compute("child", keys({"x"}));
  ASSERT_EQ(state_of("child"), S::Waiting);
  auto out = finish("x");
  // The sends go out in the order they were asked for, after the report and ahead of the
  // dependent's start.
  ASSERT_EQ(kinds(out),
            (std::vector<std::string>{"TaskFinished", "SendDataToWorker", "SendDataToWorker", "Execute"}));
  EXPECT_EQ(as<SendDataToWorker>(out[1]).to_worker, "peer-1");
  EXPECT_EQ(as<SendDataToWorker>(out[2]).to_worker, "peer-2");
  EXPECT_EQ(as<SendDataToWorker>(out[1]).keys, keys({"x"}));
  EXPECT_EQ(as<Execute>(out[3]).key, "child");
  // Served requests are dropped, so a later value of x is not sent again.
  EXPECT_FALSE(s.view().pending_sends().contains(TaskKey("x")));
}

TEST_F(WorkerState, ReleasingAMemoryTaskDeletesItsFileOnlyWhenOnDisk) {
  compute("m");
  finish("m");
  compute("d");
  finish("d");
  // Move d's value to disk as a completed spill would.
  tables_for_setup(s).data.erase(TaskKey("d"));
  tables_for_setup(s).spilled.insert_or_assign(TaskKey("d"), SpilledEntry{"/spill/d", 100});
  for (auto key : {"m", "d"}) {
    // The same event meets a value in memory and one on disk, and only the latter has a file to
    // remove.
    auto out = step(events::FreeKeys{.keys = keys({key})});
    if (std::string_view(key) == "d") {
      ASSERT_EQ(kinds(out), std::vector<std::string>{"DeleteSpillFile"});
      EXPECT_EQ(as<DeleteSpillFile>(out[0]).path, "/spill/d");
    } else {
      EXPECT_TRUE(out.empty());
    }
    EXPECT_FALSE(s.view().tasks().contains(TaskKey(key)));
    // The size is forgotten in both cases, including the one where the value was already out of
    // memory.
    EXPECT_FALSE(s.view().data_sizes().contains(TaskKey(key)));
  }
}

TEST_F(WorkerState, FinishedTaskReportsAndReleasesWhatNoOneElseNeeds) {
  hold("shared");
  hold("mine");
  compute("other", keys({"shared", "later"}));  // waits, still needs "shared"
  // The request names both inputs as ones that may be released once the task is done.
  auto run = compute("t", keys({"shared", "mine"}), {}, keys({"shared", "mine"}), TraceContext{5, 6});
  ASSERT_EQ(executed(run), std::vector<std::string>{"t"});
  std::vector<Startstop> phases{{StartstopAction::Compute, 10, 20}};
  auto out = step(events::TaskFinished{.key = "t", .nbytes = 42, .thread_id = 99, .startstops = phases});
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(kind(out[0]), "TaskFinished");
  const auto& m = message<to_scheduler::TaskFinished>(out[0]);
  EXPECT_EQ(m.key, "t");
  EXPECT_EQ(m.worker, s.view().address());
  EXPECT_EQ(m.nbytes, 42);
  EXPECT_EQ(m.thread_id, 99u);
  EXPECT_EQ(m.trace_ctx, (TraceContext{5, 6}));
  EXPECT_EQ(m.startstops, phases);
  // "shared" is still needed by the waiting task, so only "mine" is dropped and named to the
  // scheduler.
  EXPECT_EQ(m.released_keys, keys({"mine"}));
  EXPECT_TRUE(s.view().data().contains(TaskKey("shared")));
  EXPECT_FALSE(s.view().data().contains(TaskKey("mine")));
  EXPECT_EQ(state_of("t"), S::Memory);
  EXPECT_EQ(s.view().tasks().at(TaskKey("t")).nbytes, 42);
}

TEST_F(WorkerState, FinishedTaskWithNothingToReleaseReportsAnEmptyList) {
  compute("t");
  auto out = finish("t");
  EXPECT_TRUE(message<to_scheduler::TaskFinished>(out[0]).released_keys.empty());
}

TEST_F(WorkerState, ResultOfTaskCancelledWhileRunningIsDroppedAndFreesTheSlot) {
  // With a single slot, "next" can start only once the thread of "t" is really free.
  tables_for_setup(s).nthreads = 1;
  compute("t");
  compute("next");
  ASSERT_EQ(state_of("next"), S::Ready);
  // This cancel is owed an answer until the run ends.
  step(events::CancelCompute{.key = "t"});
  // A second cancel while the same run goes on is answered at once.
  EXPECT_EQ(kinds(step(events::CancelCompute{.key = "t"})), std::vector<std::string>{"CancelComputeDone"});
  auto out = step(events::TaskFinished{.key = "t", .nbytes = 5});
  // The thread is free again: the scheduler hears it before the next run starts.
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"CancelComputeDone", "Execute"}));
  EXPECT_EQ(message<to_scheduler::CancelComputeDone>(out[0]).keys, keys({"t"}));
  EXPECT_EQ(as<Execute>(out[1]).key, "next");
  // The debt is settled by the one answer sent with the outcome, so it is not answered twice.
  EXPECT_TRUE(s.view().cancels_owed().empty());
  EXPECT_FALSE(s.view().executing().contains(TaskKey("t")));
  EXPECT_FALSE(s.view().tasks().contains(TaskKey("t")));
}

TEST_F(WorkerState, StaleResultKeepsACopyPushedWhileItRan) {
  compute("t");
  step(events::CancelCompute{.key = "t"});
  // The runtime drops a stale result; a value held under the key when it
  // arrives was pushed here, perhaps for a task placed here since.
  hold("t", 10);
  step(events::TaskFinished{.key = "t", .nbytes = 10});
  EXPECT_TRUE(s.view().data().contains(TaskKey("t")));
  // The total is that of the pushed copy alone; counting the stale result as well would give 20.
  EXPECT_EQ(s.view().managed_bytes(), 10u);
  EXPECT_FALSE(s.view().tasks().contains(TaskKey("t")));
}

TEST_F(WorkerState, ErrorIsReportedBeforeTheNextTaskStarts) {
  tables_for_setup(s).nthreads = 1;
  compute("bad");
  compute("next");
  auto out = erred("bad");
  // The scheduler hears of the error before the freed slot is used again.
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"TaskErred", "Execute"}));
  const auto& m = message<to_scheduler::TaskErred>(out[0]);
  EXPECT_EQ(m.key, "bad");
  EXPECT_EQ(m.worker, s.view().address());
  EXPECT_EQ(m.exception, (Bytes{1, 2}));
  EXPECT_EQ(m.traceback, "Traceback");
  EXPECT_EQ(state_of("bad"), S::Error);
}

TEST_F(WorkerState, StaleErrorKeepsHeldDataAndReportsOnlyTheFreedThread) {
  compute("t");
  step(events::CancelCompute{.key = "t"});
  hold("t");
  // No TaskErred is sent, since the scheduler has already given this run up and needs only to know
  // that the thread is free.
  EXPECT_EQ(kinds(erred("t")), std::vector<std::string>{"CancelComputeDone"});
  EXPECT_TRUE(s.view().data().contains(TaskKey("t")));
  EXPECT_FALSE(s.view().tasks().contains(TaskKey("t")));
}

TEST_F(WorkerState, PausedWorkerStartsOneTaskOnlyWhenNothingElseRuns) {
  // Four slots are free, so the pause alone limits the starts.
  tables_for_setup(s).nthreads = 4;
  tables_for_setup(s).paused = true;
  auto out = compute("a");
  append(out, compute("b"));
  EXPECT_EQ(executed(out), std::vector<std::string>{"a"});
  EXPECT_EQ(s.view().ready().size(), 1u);
  // The running task is removed by hand, which leaves the disk work set next as the only thing
  // that can block a start.
  tables_for_setup(s).executing.erase(TaskKey("a"));
  tables_for_setup(s).spilling.insert("z");
  EXPECT_TRUE(release_nothing().empty());
  tables_for_setup(s).spilling.clear();
  tables_for_setup(s).unspilling.insert("z");
  // A read from disk blocks the start just as a write does.
  EXPECT_TRUE(release_nothing().empty());
  tables_for_setup(s).unspilling.clear();
  // With no run and no disk work left, the paused worker may take one task, so it still makes
  // progress.
  EXPECT_EQ(executed(release_nothing()), std::vector<std::string>{"b"});
}

TEST_F(WorkerState, IdlePeriodLongerThanOneMillisecondIsRecorded) {
  enable_tracing(1000);
  (void)take_spans();
  struct Case {
    std::uint64_t idle_ns;
    std::size_t spans;
  };
  // The bound is strict: exactly 1,000,000 ns gives no span, and one nanosecond more gives one.
  for (const Case& c : {Case{1'000'000, 0}, Case{1'000'001, 1}}) {
    SCOPED_TRACE(c.idle_ns);
    WorkerStateData w("w", 1, SpillSettings{});
    // A step with nothing to do starts the idle period at the time it is given.
    EXPECT_TRUE(test_support::release_nothing(w, now).empty());
    EXPECT_TRUE(w.view().idle());
    EXPECT_EQ(w.view().idle_since_ns(), now);
    events::ComputeTask e{.key = "t"};
    // The request ends the idle period, and its time is the period's end.
    ASSERT_TRUE(drive(w, e, now + c.idle_ns));
    EXPECT_FALSE(w.view().idle());
    std::vector<SpanEvent> idle_spans;
    for (auto& span : take_spans())
      if (span.name.view() == "worker.idle") idle_spans.push_back(span);
    // Spans of other names are filtered out above, so the count covers idle periods only.
    ASSERT_EQ(idle_spans.size(), c.spans);
    if (c.spans == 1) {
      EXPECT_EQ(idle_spans[0].start_ns, now);
      EXPECT_EQ(idle_spans[0].end_ns, now + c.idle_ns);
      // The span has no trace and no parent, so idle time is not charged to the task that ended
      // it.
      EXPECT_EQ(idle_spans[0].trace_id, 0u);
      EXPECT_EQ(idle_spans[0].parent_span_id, 0u);
    }
  }
}

}  // namespace
