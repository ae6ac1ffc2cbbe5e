// The scheduler's driver entry: which state operation each message reaches,
// lease expiry, send failures, and the shaping of outgoing batches.

#include <map>

#include "core/scheduler/dispatch.hpp"
#include "core/scheduler/outbound_shaping.hpp"
#include "core/wire/messages.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;

namespace {

namespace ts = zelkor::core::to_scheduler;
namespace tw = zelkor::core::to_worker;
namespace tc = zelkor::core::to_client;

// Feeds messages to the scheduler one at a time and compares the resulting task states and
// per-peer messages with what each message must cause. The helpers build what a worker or client
// would send; tests pass them to send() and read the MessageMaps it returns. Order matters: a
// worker registers before a graph arrives, so that tasks can be placed, and completions follow
// placement. LeaseTest extends the fixture with open transfers whose age depends on the fixture
// clock. The Shaping tests call the batch functions directly and need no scheduler state.
class DispatchTest : public SchedulerTest {
 protected:
  // The single compute phase lasts 1000 ns from now_ns_, so the report depends on the fixture
  // clock at the moment of the call.
  ts::TaskFinished finished(std::string w, std::string key) {
    ts::TaskFinished f;
    f.key = TaskKey(key);
    f.worker = WorkerAddress(w);
    f.nbytes = 100;
    f.startstops.push_back(Startstop{StartstopAction::Compute, now_ns_, now_ns_ + 1000});
    return f;
  }
  // The submitting client is fixed to c1. The wanted keys may be fewer than the tasks: a test can
  // ask for y alone while x merely feeds it.
  ts::UpdateGraph graph(std::vector<TaskSpec> specs, std::vector<TaskKey> wanted) {
    ts::UpdateGraph g;
    g.tasks = std::move(specs);
    g.keys = std::move(wanted);
    g.client = ClientId("c1");
    return g;
  }
  static ts::RegisterWorker reg(std::string addr, std::uint64_t nthreads = 1) {
    ts::RegisterWorker r;
    r.address = WorkerAddress(addr);
    r.nthreads = nthreads;
    r.memory_bytes = 1ull << 33;
    return r;
  }
};

// Every kind in wire order with what it must do on a cluster of one worker
// "a" that holds "x" for client c1.
TEST_F(DispatchTest, EachKindReachesItsOperation) {
  // The steps share one state and build on each other: x must be in memory on a before a client
  // can ask for its value, and must still be held there when it is released.
  send(ts::RegisterClient{ClientId("c1")});
  send(reg("a"));
  auto placed = send(graph({spec("x")}, keys({"x"})));
  EXPECT_EQ(computed(placed, "a"), std::vector<std::string>{"x"});
  auto done = send(finished("a", "x"));
  EXPECT_EQ(st("x"), S::Memory);
  EXPECT_EQ(client_msgs<tc::KeyInMemory>(done, "c1").size(), 1u);

  // A client wanting the value: the holder is asked, its answer forwarded.
  auto asked = send(ts::ClientDesires{keys({"x"}), ClientId("c1")});
  // ClientDesires produces a request to the holder, not a result. The value reaches c1 only after
  // DataForClient comes back, and that message names the client so that the answer can be routed.
  ASSERT_EQ(worker_msgs<tw::GetData>(asked, "a").size(), 1u);
  auto answered = send(ts::DataForClient{TaskKey("x"), SerializedValue{Bytes{1, 2}, {}, {}, {}}, ClientId("c1")});
  ASSERT_EQ(client_msgs<tc::TaskResult>(answered, "c1").size(), 1u);

  // Errors reach the task and the client that wants it.
  send(graph({spec("y")}, keys({"y"})));
  // With a as the only worker, y can only have been placed there, so the error can name a without
  // looking up the placement.
  auto erred = send(ts::TaskErred{TaskKey("y"), WorkerAddress("a"), Bytes{'e'}, "tb"});
  EXPECT_EQ(st("y"), S::Erred);
  EXPECT_EQ(client_msgs<tc::TaskErred>(erred, "c1").size(), 1u);

  // Scattered data is placed on the worker.
  ts::ScatterData scatter;
  scatter.client = ClientId("c1");
  scatter.data.push_back(ScatterDataSpec{TaskKey("s"), SerializedValue{Bytes{3}, {}, {}, {}}, 1});
  auto scattered = send(std::move(scatter));
  EXPECT_EQ(worker_msgs<tw::ReceiveData>(scattered, "a").size(), 1u);
  EXPECT_TRUE(exists("s"));

  // Releasing frees the value on its holder.
  auto released = send(ts::ClientReleasesKeys{keys({"x"}), ClientId("c1")});
  // c1 was the only client wanting x and no task depends on it, so the release leaves no reason to
  // keep it: the holder is told to free the value and the task record goes as well.
  EXPECT_EQ(worker_msgs<tw::FreeKeys>(released, "a").size(), 1u);
  EXPECT_FALSE(exists("x"));

  // A heartbeat lands in the worker's record.
  WorkerMetrics m;
  m.cpu_percent = 42.0;
  send(ts::Heartbeat{WorkerAddress("a"), m});
  EXPECT_EQ(w("a").metrics.cpu_percent, 42.0);

  // The connection's end removes the worker.
  send(ts::PeerDisconnected{SharedText("a"), "reset"});
  // PeerDisconnected carries the peer as plain text rather than as a WorkerAddress; here that text
  // matches a registered worker.
  EXPECT_FALSE(state().view().is_worker(WorkerAddress("a")));
}

// Kinds handled on other paths, and messages with nothing to do: nothing changes.
TEST_F(DispatchTest, KindsOfOtherPathsChangeNothing) {
  // x is left unfinished, so Processing on a is the state that each message below has to leave in
  // place.
  send(ts::RegisterClient{ClientId("c1")});
  send(reg("a"));
  send(graph({spec("x")}, keys({"x"})));
  const std::vector<SchedulerMessage> inert = {
      ts::SubmitExpression{Bytes{1}, {}, 7, ClientId("c1")},
      // No restart waits for it.
      ts::StateCleared{WorkerAddress("a"), 0, 0},
      ts::ClientClosed{ClientId("c1")},
      ts::QueryTaskState{TaskKey("x"), 1},
      ts::QueryAllTaskStates{2},
      ts::QueryDumpState{3},
      ts::QuerySchedulerState{4, {}, true, true},
      ts::LogsResponse{5, WorkerAddress("a"), {}, 0},
      ts::SpansResponse{6, WorkerAddress("a"), {}, 0},
      // Not from the client's own connection.
      ts::ClientTelemetry{ClientId("c1"), {}, {}, {}},
      // Already known: registering again is a no-op.
      ts::RegisterClient{ClientId("c1")},
  };
  // The messages run one after another on the same state, so a change made by one would also show
  // in the checks after later ones. text_form names the message in a failure.
  for (const SchedulerMessage& m : inert) {
    auto out = send(m);
    EXPECT_TRUE(out.empty()) << text_form(m);
    EXPECT_EQ(st("x"), S::Processing) << text_form(m);
    EXPECT_TRUE(state().view().clients().contains(ClientId("c1"))) << text_form(m);
    EXPECT_TRUE(state().view().is_worker(WorkerAddress("a"))) << text_form(m);
  }
}

// No worker is registered here, so the Close is routed by the address in the request alone, and
// the reason text must arrive unchanged.
TEST_F(DispatchTest, CloseWorkerAsksEvenAnUnknownAddress) {
  auto out = send(ts::CloseWorker{WorkerAddress("nowhere"), "scale down"});
  ASSERT_EQ(out.worker_messages.size(), 1u);
  const auto& list = out.worker_messages.at(WorkerAddress("nowhere"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::get<tw::Close>(list[0]).reason, "scale down");
}

TEST_F(DispatchTest, OneCompletionEqualsABatchOfOne) {
  // Each run starts from a fresh state.
  auto run = [this](bool batched) {
    // Without the reset the second run would start with x already finished, and its output could
    // not be compared with the first.
    s_.reset();
    send(reg("a"));
    send(graph({spec("x"), spec("y", {"x"})}, keys({"y"})));
    if (!batched) return send(finished("a", "x"));
    ts::TaskFinished f = finished("a", "x");
    ts::TasksFinished many;
    many.worker = f.worker;
    // The entry copies its fields from the same finished() report, so a difference between the
    // runs can only come from the batched path.
    many.tasks.push_back(TaskFinishedSpec{f.key, f.nbytes, f.trace_ctx, f.thread_id, f.startstops, {}});
    return send(std::move(many));
  };
  const MessageMaps one = run(false);
  const MessageMaps batch = run(true);
  EXPECT_EQ(one.worker_messages, batch.worker_messages);
  EXPECT_EQ(one.client_messages, batch.client_messages);
  // y needs nothing but x, so finishing x must send y to a. This also keeps the two equalities
  // above from passing on empty maps.
  EXPECT_EQ(computed(one, "a"), std::vector<std::string>{"y"});
}

// A driver gathering several messages' output in one map gets each peer's
// messages in the order the calls made them: what appending every call's
// own result gives. Transfer orders of one call merge; those of two calls
// stay apart.
TEST_F(DispatchTest, MessagesAppliedIntoOneMapEqualTheirResultsAppended) {
  // Built anew for each run, because the messages are moved into the scheduler.
  auto messages = [this] {
    std::vector<SchedulerMessage> m;
    m.emplace_back(reg("a"));
    m.emplace_back(reg("b"));
    // The inputs are pinned to a and their dependents to b, so each completion on a makes a
    // transfer from a to b necessary.
    m.emplace_back(graph({on(spec("x1"), "a"), on(spec("x2"), "a"), on(spec("y1", {"x1"}), "b"),
                          on(spec("y2", {"x2"}), "b")},
                         keys({"y1", "y2"})));
    m.emplace_back(finished("a", "x1"));
    // The second completion uses the batch form, so both completion paths contribute an order to
    // the same list for a.
    ts::TasksFinished second;
    second.worker = WorkerAddress("a");
    second.tasks.push_back(TaskFinishedSpec{TaskKey("x2"), 100, {}, 0, {}, {}});
    m.emplace_back(std::move(second));
    m.emplace_back(ts::DataReceived{keys({"x1"}), WorkerAddress("a"), WorkerAddress("b")});
    return m;
  };
  MessageMaps appended;
  s_.reset();
  for (SchedulerMessage& m : messages()) appended.append(send(std::move(m)));
  s_.reset();
  MessageMaps into;
  for (SchedulerMessage& m : messages()) {
    // One map is kept across all calls, where send() would return a separate map for each, so
    // check() is called here by hand.
    handle_scheduler_message(state(), std::move(m), Time{now_ns_, mono_ns_}, into);
    check();
  }
  EXPECT_EQ(into.worker_messages, appended.worker_messages);
  EXPECT_EQ(into.client_messages, appended.client_messages);
  const std::vector<std::pair<std::string, std::string>> orders{{"x1", "b"}, {"x2", "b"}};
  EXPECT_EQ(sends(into, "a"), orders);
  // sends() lists the orders one by one and would look the same had they been merged. The count of
  // two messages shows that orders from separate calls stayed apart.
  EXPECT_EQ(worker_msgs<tw::SendData>(into, "a").size(), 2u);
}

TEST_F(DispatchTest, ClientDataOfOneMessageMergesPerClientInOrder) {
  send(reg("a"));
  send(graph({spec("x"), spec("z")}, keys({"x", "z"})));
  send(finished("a", "x"));
  send(finished("a", "z"));
  send(ts::ClientDesires{keys({"x", "z"}), ClientId("c1")});
  ts::DataForClients both;
  // The answers come as z then x, the reverse of the request. Both results must sit under the one
  // client entry in the order of arrival, not of the request.
  both.data.push_back(DataForClientSpec{TaskKey("z"), SerializedValue{Bytes{2}, {}, {}, {}}, ClientId("c1"), {}});
  both.data.push_back(DataForClientSpec{TaskKey("x"), SerializedValue{Bytes{1}, {}, {}, {}}, ClientId("c1"), {}});
  auto out = send(std::move(both));
  ASSERT_EQ(out.client_messages.size(), 1u);
  auto results = client_msgs<tc::TaskResult>(out, "c1");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->key.view(), "z");
  EXPECT_EQ(results[1]->key.view(), "x");
}

// Opens transfers from a to b and runs expiry checks against them at a chosen timeout.
class LeaseTest : public DispatchTest {
 protected:
  // Five seconds in nanoseconds, which the failure reason prints as 5.000s.
  static constexpr std::uint64_t kTimeout = 5'000'000'000ull;
  // `n` values on worker a, each ordered to worker b: one lease each.
  void pending_pushes(int n) {
    send(reg("a", 64));
    send(reg("b"));
    std::vector<TaskSpec> specs;
    std::vector<TaskKey> wanted;
    for (int i = 0; i < n; ++i) {
      specs.push_back(spec("v-" + std::to_string(i), {}, {0, i}));
      wanted.emplace_back("v-" + std::to_string(i));
    }
    ts::UpdateGraph g = graph(std::move(specs), wanted);
    // Restricted to a, so that every value ends there.
    for (auto& s : g.tasks) s.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("a")};
    send(std::move(g));
    ts::TasksFinished done;
    done.worker = WorkerAddress("a");
    for (int i = 0; i < n; ++i) done.tasks.push_back(TaskFinishedSpec{TaskKey("v-" + std::to_string(i)), 10, {}, 0, {}, {}});
    send(std::move(done));
    // No task needs these values on b, so the transfers are ordered directly through TableSetup.
    // The messages gathered in out are dropped, as the tests look only at the leases kept in the
    // state.
    WorkerMessages out;
    for (int i = 0; i < n; ++i) {
      const TaskState& v = t("v-" + std::to_string(i));
      TableSetup::issue_or_defer_send(state(), WorkerAddress("a"), v.key, v.nbytes, WorkerAddress("b"), std::nullopt,
                                      out);
    }
  }
  // Checks at the present clock without moving it. Checks are limited to one per interval, so a
  // caller must advance by kLeaseCheckIntervalNs before the next call can find anything.
  ExpiredLeases expire(std::uint64_t timeout = kTimeout) {
    auto out = expire_transfer_leases(state(), Time{now_ns_, mono_ns_}, timeout);
    check();
    return out;
  }
};

TEST_F(LeaseTest, ExpiredLeasesFailTheirTransfersOncePerInterval) {
  pending_pushes(3);
  // The leases are now 4.95 s old, 50 ms short of the timeout. This check still counts as the last
  // one for the interval limit.
  advance(kTimeout - 50'000'000);
  EXPECT_TRUE(expire().failed.empty());  // not yet old enough
  advance(50'000'000);
  // Old enough now, but the last check was only 50 ms ago.
  EXPECT_TRUE(expire().failed.empty());
  advance(kLeaseCheckIntervalNs);
  EXPECT_TRUE(expire(0).failed.empty());  // a zero timeout expires nothing
  // The check with the zero timeout used up its interval too, so the clock has to move again
  // before a real check can run.
  advance(kLeaseCheckIntervalNs);
  auto out = expire();
  // The three transfers share sender and receiver, so they are reported as one failure with three
  // keys.
  ASSERT_EQ(out.failed.size(), 1u);
  EXPECT_EQ(out.failed[0].from_worker.view(), "a");
  EXPECT_EQ(out.failed[0].to_worker.view(), "b");
  EXPECT_EQ(out.failed[0].keys.size(), 3u);
  // The reason states the timeout passed in, not the age of the lease, which by now is 5 s plus
  // two check intervals.
  EXPECT_EQ(out.failed[0].reason, "transfer timed out after 5.000s without DataReceived or TransferFailed");
}

TEST_F(LeaseTest, OneCheckFailsAtMostItsShareOfKeys) {
  pending_pushes(1500);
  advance(kTimeout);
  auto first = expire();
  std::size_t n = 0;
  for (const auto& f : first.failed) n += f.keys.size();
  // The first check stops exactly at the cap, and the leases beyond it stay open for a later
  // check.
  EXPECT_EQ(n, kMaxExpiredKeysPerCheck);
  advance(kLeaseCheckIntervalNs);
  auto second = expire();
  n = 0;
  for (const auto& f : second.failed) n += f.keys.size();
  // The two checks together account for all 1500 keys. This holds only while the cap lies between
  // 750 and 1500, since the second check must be able to take the whole rest.
  EXPECT_EQ(n, 1500 - kMaxExpiredKeysPerCheck);
}

TEST_F(DispatchTest, SendFailureRemovesOnlyARegisteredWorker) {
  send(reg("a"));
  send(graph({spec("x")}, keys({"x"})));
  // c1 is the name of a client, not of a registered worker, so the failure must change nothing and
  // produce no messages.
  EXPECT_TRUE(handle_worker_send_failure(state(), WorkerAddress("c1"), Time{now_ns_, mono_ns_}).empty());
  handle_worker_send_failure(state(), WorkerAddress("a"), Time{now_ns_, mono_ns_});
  check();
  EXPECT_FALSE(state().view().is_worker(WorkerAddress("a")));
  // The worker that was running x is gone, so x may not stay in Processing. Which state it moves
  // to is left open here.
  EXPECT_NE(st("x"), S::Processing);
}

TEST_F(DispatchTest, ARestartStopsWaitingForAWorkerRemovedAfterASendFailure) {
  send(reg("a"));
  send(reg("b"));
  send(ts::Restart{ClientId("c1"), 9});
  // The restart waits for both workers, so the answer from b alone must not yet notify the client.
  EXPECT_TRUE(send(ts::StateCleared{WorkerAddress("b"), 0, 0}).client_messages.empty());
  auto out = handle_worker_send_failure(state(), WorkerAddress("a"), Time{now_ns_, mono_ns_});
  check();
  // Indexing creates an empty list if c1 got nothing, so a missing notice fails the size check
  // below instead of throwing.
  const auto& notices = out.client_messages[ClientId("c1")];
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::get<tc::RestartComplete>(notices[0]).request_id, 9u);
  EXPECT_TRUE(state().view().pending_restarts().empty());
}

// ---- shaping

tw::ComputeTask compute(std::string key) {
  tw::ComputeTask c;
  c.key = TaskKey(key);
  return c;
}

// Each message as text: "K[a b]" for ComputeTasks, the kind's name otherwise.
std::vector<std::string> shapes(const std::vector<WorkerMessage>& batch) {
  std::vector<std::string> out;
  for (const auto& m : batch) {
    if (const auto* run = std::get_if<tw::ComputeTasks>(&m)) {
      std::string s = "K[";
      // The opening "K[" is two characters long, so a size above 2 means a key is already there
      // and a space is due: keys a and b give "K[a b]".
      for (const auto& t : run->tasks) s += (s.size() > 2 ? " " : "") + t.key.str();
      out.push_back(s + "]");
    } else {
      out.push_back(std::holds_alternative<tw::FreeKeys>(m) ? "FreeKeys" : "other");
    }
  }
  return out;
}

TEST(Shaping, ComputeRequestsTravelTwentyToAMessageInPlace) {
  std::vector<WorkerMessage> many;
  for (int i = 0; i < 45; ++i) many.emplace_back(compute(std::to_string(i)));
  auto out = shape_worker_batch(std::move(many));
  ASSERT_EQ(out.size(), 3u);
  std::vector<std::size_t> sizes;
  // Counts on across the messages, so the check covers order at the boundaries as well: key 20
  // must open the second message and key 40 the third.
  int next = 0;
  for (const auto& m : out) {
    const auto& run = std::get<tw::ComputeTasks>(m);
    sizes.push_back(run.tasks.size());
    for (const auto& t : run.tasks) EXPECT_EQ(t.key.str(), std::to_string(next++));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));

  std::vector<WorkerMessage> mixed;
  mixed.emplace_back(compute("a"));
  mixed.emplace_back(tw::FreeKeys{keys({"k"})});
  mixed.emplace_back(compute("b"));
  mixed.emplace_back(compute("c"));
  // The FreeKeys ends the run of compute requests: a is not joined with b and c, since that would
  // move a request past the release.
  EXPECT_EQ(shapes(shape_worker_batch(std::move(mixed))), (std::vector<std::string>{"K[a]", "FreeKeys", "K[b c]"}));

  // A ComputeTasks already in the batch is left as it is.
  std::vector<WorkerMessage> given;
  given.emplace_back(tw::ComputeTasks{{compute("a")}});
  given.emplace_back(compute("b"));
  // b gets a message of its own even though the given one holds a single task.
  EXPECT_EQ(shapes(shape_worker_batch(std::move(given))), (std::vector<std::string>{"K[a]", "K[b]"}));
}

TEST(Shaping, ClientBatchesSendKeysThenResultsThenTheRest) {
  auto value = [](std::uint8_t b) { return SerializedValue{Bytes{b}, {}, {}, {}}; };
  std::vector<ClientMessage> batch;
  batch.emplace_back(tc::KeyInMemory{TaskKey("x")});
  batch.emplace_back(tc::TaskErred{TaskKey("e"), Bytes{}});
  batch.emplace_back(tc::TaskResult{TaskKey("r1"), value(1)});
  batch.emplace_back(tc::KeyInMemory{TaskKey("y")});
  batch.emplace_back(tc::TaskResult{TaskKey("r2"), value(2)});
  auto out = shape_client_batch(std::move(batch));
  // Five messages become three: x and y are joined from positions 0 and 3, r1 and r2 from 2 and 4,
  // and the error, queued second, goes last.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<tc::KeysInMemory>(out[0]).keys, keys({"x", "y"}));
  const auto& results = std::get<tc::TaskResults>(out[1]).results;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].key.view(), "r1");
  EXPECT_EQ(results[1].value, value(2));
  EXPECT_EQ(std::get<tc::TaskErred>(out[2]).key.view(), "e");

  // As queued: the key notices of one list go out after the rest of it.
  std::vector<ClientMessage> queued;
  queued.emplace_back(tc::KeyInMemory{TaskKey("x")});
  queued.emplace_back(tc::TaskResult{TaskKey("r"), value(1)});
  queued.emplace_back(tc::KeyInMemory{TaskKey("y")});
  auto gathered = gather_key_notices(std::move(queued));
  // Only the key notices are regrouped here. The lone result stays a TaskResult and is not wrapped
  // in a TaskResults as shape_client_batch does.
  ASSERT_EQ(gathered.size(), 2u);
  EXPECT_EQ(std::get<tc::TaskResult>(gathered[0]).key.view(), "r");
  EXPECT_EQ(std::get<tc::KeysInMemory>(gathered[1]).keys, keys({"x", "y"}));
}

// A client drops a released key's notices sent before the scheduler applied
// the release: a notice from before a ReleasesApplied must stay before it,
// and one from after it after it, whichever way a batch regroups.
TEST(Shaping, NoNoticeMovesAcrossAReleasesApplied) {
  auto value = [](std::uint8_t b) { return SerializedValue{Bytes{b}, {}, {}, {}}; };
  auto list = [&] {
    std::vector<ClientMessage> batch;
    batch.emplace_back(tc::KeyInMemory{TaskKey("old")});
    batch.emplace_back(tc::ReleasesApplied{3});
    batch.emplace_back(tc::TaskErred{TaskKey("e"), Bytes{}});
    batch.emplace_back(tc::KeyInMemory{TaskKey("new")});
    batch.emplace_back(tc::TaskResult{TaskKey("r"), value(1)});
    batch.emplace_back(tc::ReleasesApplied{4});
    return batch;
  };
  // Each ReleasesApplied closes a stretch that is regrouped on its own: old stands before the 3,
  // while new, r and e are reordered only between the 3 and the 4.
  auto shaped = shape_client_batch(list());
  ASSERT_EQ(shaped.size(), 6u);
  EXPECT_EQ(std::get<tc::KeysInMemory>(shaped[0]).keys, keys({"old"}));
  EXPECT_EQ(std::get<tc::ReleasesApplied>(shaped[1]).keys, 3u);
  EXPECT_EQ(std::get<tc::KeysInMemory>(shaped[2]).keys, keys({"new"}));
  EXPECT_EQ(std::get<tc::TaskResults>(shaped[3]).results[0].key.view(), "r");
  EXPECT_EQ(std::get<tc::TaskErred>(shaped[4]).key.view(), "e");
  EXPECT_EQ(std::get<tc::ReleasesApplied>(shaped[5]).keys, 4u);

  // Here e and r keep their queued order and new moves behind them, but still ahead of the
  // ReleasesApplied that closes its stretch.
  auto gathered = gather_key_notices(list());
  ASSERT_EQ(gathered.size(), 6u);
  EXPECT_EQ(std::get<tc::KeysInMemory>(gathered[0]).keys, keys({"old"}));
  EXPECT_EQ(std::get<tc::ReleasesApplied>(gathered[1]).keys, 3u);
  EXPECT_EQ(std::get<tc::TaskErred>(gathered[2]).key.view(), "e");
  EXPECT_EQ(std::get<tc::TaskResult>(gathered[3]).key.view(), "r");
  EXPECT_EQ(std::get<tc::KeysInMemory>(gathered[4]).keys, keys({"new"}));
  EXPECT_EQ(std::get<tc::ReleasesApplied>(gathered[5]).keys, 4u);
}

}  // namespace
