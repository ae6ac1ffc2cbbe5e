// Operations driven by worker and client messages: task errors, data
// arriving at a worker, clients asking for results, and scattered data.

#include "core/observe/tracing.hpp"
#include "core/scheduler/dispatch.hpp"
#include "log_capture.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;

namespace {

namespace ts = zelkor::core::to_scheduler;
namespace tw = zelkor::core::to_worker;
namespace tc = zelkor::core::to_client;

// Drives a scheduler state with one message at a time and checks what each step returns for
// workers and clients against the tables it leaves: task states, requests for values, transfer
// accounting and events. The OpsTest helpers wrap the fixture's calls, with c1 as the client
// unless a test names another. Setup usually pins tasks to workers with on and completes them with
// finish, so that the holder of each value is known. Times are compared for equality with now_ns_,
// which tests move with advance.
constexpr std::size_t kTransferCompleteEvent = 3;
constexpr std::size_t kTaskErredEvent = 6;

class OpsTest : public SchedulerTest {
 protected:
  MessageMaps erred(std::string key, std::string worker, std::string exception = "exc",
                    std::string traceback = "Traceback\nValueError: bad\n") {
    return task_erred(key, worker, std::move(exception), traceback);
  }
  MessageMaps desires(std::vector<TaskKey> ks, std::string client = "c1") {
    return desire_keys(ks, client);
  }
  MessageMaps scatter(std::vector<std::string> ks, std::optional<std::vector<WorkerAddress>> workers = std::nullopt,
                      std::string client = "c1") {
    std::vector<ScatterDataSpec> data;
    // The payload is one byte but the declared size is 5, so a size of 5 at the worker shows that
    // the declared one is passed on.
    for (auto& k : ks) data.push_back(ScatterDataSpec{TaskKey(k), SerializedValue{Bytes{7}, {}, {}, {}}, 5});
    return scatter_data(std::move(data), client, std::move(workers));
  }
  // Keys of the ReceiveData messages a worker got, one per message.
  static std::vector<std::string> received_values(const MessageMaps& m, std::string_view w) {
    std::vector<std::string> out;
    // Keeps the order of the messages. A message with several keys fails the expectation and adds
    // just its first key; at throws on one without keys.
    for (const auto* rd : worker_msgs<tw::ReceiveData>(m, w)) {
      EXPECT_EQ(rd->keys.size(), 1u);
      out.push_back(rd->keys.at(0).key.str());
    }
    return out;
  }
  static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
};

// ---- task errors

TEST_F(OpsTest, StaleErrorReportsChangeNothing) {
  add_worker("a");
  add_worker("b");
  submit({on(spec("done"), "a"), on(spec("run"), "a"), on(spec("twice"), "a")}, keys({"done", "run", "twice"}));
  finish("a", "done");
  erred("twice", "a", "first");
  struct Case {
    const char* key;
    const char* worker;
  };
  // Four ways to be stale: "done" has finished, "run" is processed by a and not by b, "twice" has
  // already failed, and "nothing" was never submitted.
  for (const Case& c : {Case{"done", "a"}, Case{"run", "b"}, Case{"twice", "a"}, Case{"nothing", "a"}}) {
    LogCapture log;
    const S before = st(c.key);
    // The event total is compared as well, since a stale report must not leave an event behind
    // either.
    const std::size_t events = state().view().events().total();
    EXPECT_TRUE(erred(c.key, c.worker, "late").empty()) << c.key;
    EXPECT_TRUE(log.has(LogLevel::Debug, "execution",
                        std::string("Ignoring stale TaskErred for ") + c.key + " from " + c.worker))
        << c.key;
    EXPECT_EQ(st(c.key), before) << c.key;
    EXPECT_EQ(state().view().events().total(), events) << c.key;
  }
  // The later report carried "late"; the stored exception must still be the first one.
  EXPECT_EQ(std::string(t("twice").exception->view()), "first");
}

TEST_F(OpsTest, CurrentErrorIsRecordedAndReachesItsClients) {
  add_worker("a");
  submit({spec("x"), spec("y", {"x"})}, keys({"y"}));
  desire_keys(keys({"x"}), "c2");
  LogCapture log;
  // Moves the clock away from the submission, so the times checked below can only be those of
  // handling the report.
  advance(5000);
  auto m = erred("x", "a", "pickled", "Traceback\n  File x\nValueError: bad  \r\n\n");
  EXPECT_TRUE(log.has(LogLevel::Error, "execution", "Task x failed on worker a"));
  EXPECT_EQ(st("x"), S::Erred);
  EXPECT_EQ(st("y"), S::Erred);
  EXPECT_EQ(std::string(t("x").exception->view()), "pickled");
  // The traceback is stored byte for byte, with its trailing blank lines; only the task stream's
  // short text is cut from it.
  EXPECT_EQ(std::string(t("x").traceback->view()), "Traceback\n  File x\nValueError: bad  \r\n\n");
  // c1 wants y, which failed with x; c2 asked for x itself.
  ASSERT_EQ(client_msgs<tc::TaskErred>(m, "c1").size(), 1u);
  ASSERT_EQ(client_msgs<tc::TaskErred>(m, "c2").size(), 1u);
  EXPECT_EQ(text(client_msgs<tc::TaskErred>(m, "c2")[0]->exception), "pickled");
  // y failed along with x, yet only the task named in the report is logged as an event.
  ASSERT_EQ(count_events(state(), kTaskErredEvent), 1u);

  const TaskStreamEvent& e = state().view().task_stream().back();
  EXPECT_EQ(e.key, TaskKey("x"));
  EXPECT_EQ(e.worker, WorkerAddress("a"));
  EXPECT_EQ(e.thread_id, 0u);
  EXPECT_TRUE(e.erred);
  // The entry has a single interval of zero length, which starts and stops at the moment the
  // report is handled.
  ASSERT_EQ(e.startstops.size(), 1u);
  EXPECT_EQ(e.startstops[0].action, StartstopAction::Erred);
  EXPECT_EQ(e.startstops[0].start_ns, now_ns_);
  EXPECT_EQ(e.startstops[0].stop_ns, now_ns_);
  // The last line that is not empty, without its line ending but with its trailing spaces:
  // "ValueError: bad  \r\n\n" gives "ValueError: bad  ".
  EXPECT_EQ(e.exception_text, "ValueError: bad  ");
}

TEST_F(OpsTest, EmptyTracebackStillMakesATaskStreamEntry) {
  add_worker("a");
  submit({spec("x")}, keys({"x"}));
  erred("x", "a", "exc", "");
  ASSERT_EQ(state().view().task_stream().size(), 1u);
  // With no line to take, the text is absent and not an empty string.
  EXPECT_EQ(state().view().task_stream().back().exception_text, std::nullopt);
}

// A holder asked for a value on behalf of clients reports that it cannot
// send it: the clients try the holders after it, and the last one's error
// reaches them. The task itself stays in memory.
TEST_F(OpsTest, AValueNoHolderCanSendReachesItsClientsAsTheError) {
  add_worker("a");
  add_worker("b");
  submit({on(spec("x"), "a")}, keys({"x"}));
  finish("a", "x");
  // Makes b the second holder, which gives the requests somewhere to go after a fails.
  replicate("x", "a", "b");
  auto m = desires(keys({"x"}), "c1");
  ASSERT_EQ(worker_msgs<tw::GetData>(m, "a").size(), 1u);
  desires(keys({"x"}), "c2");
  const std::string failure = "value of x could not be serialized: cannot pickle";

  // Both clients' requests were waiting on a, so its one report moves both to b, with a GetData
  // for each client. The clients hear nothing while a holder is left to try.
  m = erred("x", "a", failure, failure);
  EXPECT_TRUE(m.client_messages.empty());
  auto again = worker_msgs<tw::GetData>(m, "b");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]->keys, keys({"x"}));
  EXPECT_EQ(*t("x").pending_data_requests.get(ClientId("c1")), WorkerAddress("b"));

  // b was the last holder, so no worker is asked any more and each client gets one error.
  m = erred("x", "b", failure, failure);
  EXPECT_TRUE(m.worker_messages.empty());
  for (const char* client : {"c1", "c2"}) {
    auto e = client_msgs<tc::TaskErred>(m, client);
    ASSERT_EQ(e.size(), 1u) << client;
    EXPECT_EQ(text(e[0]->exception), failure);
  }
  EXPECT_EQ(st("x"), S::Memory);
  // The error settles the wishes and requests, so both are cleared. The task itself has not
  // failed, and therefore no error event is recorded.
  EXPECT_TRUE(t("x").desires_result.empty());
  EXPECT_TRUE(t("x").pending_data_requests.empty());
  EXPECT_EQ(count_events(state(), kTaskErredEvent), 0u);

  // Asked again, the request starts over at the first holder; a report from
  // a holder nobody asked stays a stale one.
  m = desires(keys({"x"}), "c1");
  ASSERT_EQ(worker_msgs<tw::GetData>(m, "a").size(), 1u);
  EXPECT_TRUE(erred("x", "b", failure, failure).empty());
  EXPECT_EQ(*t("x").pending_data_requests.get(ClientId("c1")), WorkerAddress("a"));
}

// ---- clients asking for results

TEST_F(OpsTest, ClientDesiresAsksOneWorkerPerKey) {
  add_worker("a");
  add_worker("b");
  // "waiting" depends on "running", which is never finished here, so it has no worker when the
  // client asks.
  submit({on(spec("on-a"), "a"), on(spec("on-b"), "b"), on(spec("also-a"), "a"), on(spec("running"), "b"),
          spec("waiting", {"running"})},
         keys({"on-a", "on-b", "also-a", "running", "waiting"}));
  finish("a", "on-a");
  finish("b", "on-b");
  finish("a", "also-a");
  LogCapture log;
  auto m = desires(keys({"on-a", "running", "waiting", "on-b", "also-a"}));
  auto to_a = worker_msgs<tw::GetData>(m, "a");
  auto to_b = worker_msgs<tw::GetData>(m, "b");
  ASSERT_EQ(to_a.size(), 1u);
  ASSERT_EQ(to_b.size(), 1u);
  // Each worker gets one message with its keys in the order the client named them. Of on-a,
  // running, waiting, on-b and also-a, worker a gets on-a and also-a, while b gets running and
  // on-b.
  EXPECT_EQ(to_a[0]->keys, keys({"on-a", "also-a"}));
  EXPECT_EQ(to_b[0]->keys, keys({"running", "on-b"}));
  EXPECT_EQ(to_a[0]->for_client, ClientId("c1"));
  // "running" has no value yet, but the worker processing it is known, so the request goes there
  // already and is recorded under that worker.
  EXPECT_EQ(*t("running").pending_data_requests.get(ClientId("c1")), WorkerAddress("b"));
  EXPECT_TRUE(log.has(LogLevel::Info, "client",
                      "ClientDesires for key running (client c1): state=Processing, sending GetData to b"));
  // A task without a worker yet: the wish is kept and the request waits for
  // the assignment.
  EXPECT_TRUE(t("waiting").desires_result.contains(ClientId("c1")));
  EXPECT_EQ(t("waiting").pending_data_requests.get(ClientId("c1")), nullptr);
  EXPECT_TRUE(log.has(LogLevel::Info, "client",
                      "ClientDesires for key waiting (client c1): state=Waiting, no worker yet \u2014 GetData will "
                      "fire when the task is assigned"));
  EXPECT_TRUE(m.client_messages.empty());
}

TEST_F(OpsTest, ClientDesiresAnswersErredAndDropsUnknownKeys) {
  add_worker("a");
  submit({spec("bad")}, keys({"bad"}));
  erred("bad", "a", "stored");
  LogCapture log;
  auto m = desires(keys({"ghost", "bad"}));
  EXPECT_TRUE(log.has(LogLevel::Warn, "client", "ClientDesires for unknown key ghost from client c1 \u2014 silently dropped"));
  auto e = client_msgs<tc::TaskErred>(m, "c1");
  // Two keys were asked for but only one answer comes: the stored error of "bad". For "ghost" the
  // warning is the only trace.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->key, TaskKey("bad"));
  EXPECT_EQ(text(e[0]->exception), "stored");
  EXPECT_TRUE(m.worker_messages.empty());
  // The error has answered the request, so no wish may remain to hold on to the task.
  EXPECT_FALSE(t("bad").desires_result.contains(ClientId("c1")));
}

// ---- data arriving at a worker

TEST_F(OpsTest, ArrivalSettlesOnlyTheTransferFromItsSource) {
  add_worker("a");
  add_worker("b");
  submit({on(spec("v"), "a")}, keys({"v"}));
  finish("a", "v", 40);
  WorkerMessages orders;
  // Records one transfer of v, 40 bytes from a to b, made for the task "use".
  TableSetup::issue_or_defer_send(state(), WorkerAddress("a"), TaskKey("v"), 40, WorkerAddress("b"), TaskKey("use"),
                                  orders);
  const TransferId id{TaskKey("v"), WorkerAddress("b")};
  // A second order of the same pair.
  transfers_for_setup(state()).pending_transfers.at(id).copies = 2;
  // The counters have to match the two copies set by hand: 2 copies of 40 bytes make 80 bytes,
  // both for b and in the overall total.
  setup_w("b").incoming_count = 2;
  setup_w("b").incoming_bytes = 80;
  transfers_for_setup(state()).pending_transfer_bytes = 80;

  // From a worker the order did not name: nothing is settled.
  received(keys({"v"}), "c", "b");
  // The order named a as the source and the report names c, so both copies and all 80 bytes stay
  // pending.
  EXPECT_EQ(state().view().pending_transfers().at(id).copies, 2u);
  EXPECT_EQ(w("b").incoming_bytes, 80);
  advance(1000);
  received(keys({"v"}), "a", "b");
  EXPECT_EQ(state().view().pending_transfers().at(id).copies, 1u);
  // One copy is still on its way, and its lease now carries the time of this arrival.
  EXPECT_EQ(state().view().pending_transfer_leases().at(id), now_ns_);
  EXPECT_EQ(w("b").incoming_count, 1u);
  EXPECT_EQ(w("b").incoming_bytes, 40);
  EXPECT_EQ(state().view().pending_transfer_bytes(), 40);
  // The value landed twice is held once.
  EXPECT_EQ(w("b").managed_bytes, 40);
  received(keys({"v"}), "a", "b");
  // The second arrival brings copies from 1 to 0, which removes the transfer and its lease and
  // takes the last 40 bytes off the counters.
  EXPECT_FALSE(state().view().pending_transfers().contains(id));
  EXPECT_FALSE(state().view().pending_transfer_leases().contains(id));
  EXPECT_EQ(w("b").incoming_count, 0u);
  EXPECT_EQ(w("b").incoming_bytes, 0);
  EXPECT_EQ(state().view().pending_transfer_bytes(), 0);
  EXPECT_EQ(w("b").managed_bytes, 40);
  // One event per arrival; only the settled ones name what the value was for.
  std::vector<std::optional<TaskKey>> for_tasks;
  for (const Event& e : state().view().events().events())
    if (const auto* tc = std::get_if<ev::TransferComplete>(&e.kind)) for_tasks.push_back(tc->for_task);
  EXPECT_EQ(for_tasks, (std::vector<std::optional<TaskKey>>{std::nullopt, TaskKey("use"), TaskKey("use")}));
}

TEST_F(OpsTest, ArrivalOfAReleasedValueIsFreedAndStillLogged) {
  add_worker("a");
  add_worker("b");
  // Recording is switched off afterwards only if this test switched it on, so a run that had it on
  // keeps it.
  const bool was_on = tracing_enabled();
  enable_tracing(100);
  (void)take_spans();
  auto m = received(keys({"gone", "also-gone"}), "a", "b");
  // Taken right after the arrival, so the record holds just that one step.
  std::vector<SpanEvent> spans = take_spans();
  if (!was_on) disable_tracing();
  auto freed = worker_msgs<tw::FreeKeys>(m, "b");
  // Neither key has a task, so b is told to drop both values, in one message and in the order they
  // were reported.
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0]->keys, keys({"gone", "also-gone"}));
  EXPECT_EQ(count_events(state(), kTransferCompleteEvent), 2u);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name.view(), "scheduler.data_received");
  EXPECT_EQ(spans[0].count, std::optional<std::uint64_t>(2));
}

// ---- scattered data

TEST_F(OpsTest, ScatterTakesTurnsOverWorkersByAddress) {
  // w-b is registered first on purpose: the turns must follow the addresses, not the order of
  // registration.
  add_worker("w-b");
  add_worker("w-a");
  struct Case {
    std::optional<std::vector<WorkerAddress>> workers;
    std::vector<std::string> on_a, on_b;
  };
  // Every call starts again at the lowest address. Three values over two workers give w-a, w-b,
  // w-a; if turns went on between calls, the second case would start at w-b. The list w-b, w-a,
  // w-b sorts to w-a, w-b, w-b, so k2-0 goes to w-a and the other two to w-b.
  const std::vector<Case> cases = {
      {std::nullopt, {"k0-0", "k0-2"}, {"k0-1"}},
      {std::vector<WorkerAddress>{WorkerAddress("w-b"), WorkerAddress("w-a")}, {"k1-0", "k1-2"}, {"k1-1"}},
      // Named twice, a worker takes twice the share.
      {std::vector<WorkerAddress>{WorkerAddress("w-b"), WorkerAddress("w-a"), WorkerAddress("w-b")},
       {"k2-0"},
       {"k2-1", "k2-2"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The case number in the prefix gives each case new keys, as the tasks of earlier cases are
    // still in the state.
    const std::string p = "k" + std::to_string(i) + "-";
    auto m = scatter({p + "0", p + "1", p + "2"}, c.workers);
    EXPECT_EQ(received_values(m, "w-a"), c.on_a) << i;
    EXPECT_EQ(received_values(m, "w-b"), c.on_b) << i;
    EXPECT_TRUE(m.client_messages.empty());
  }
  const MessageMaps one_value = scatter({"one"}, std::vector<WorkerAddress>{WorkerAddress("w-a")});
  ASSERT_EQ(worker_msgs<tw::ReceiveData>(one_value, "w-a").size(), 1u);
  const auto* rd = worker_msgs<tw::ReceiveData>(one_value, "w-a")[0];
  // The value comes from no worker, so the source is the client's name behind the prefix
  // "client:".
  EXPECT_EQ(rd->from_worker, WorkerAddress("client:c1"));
  EXPECT_EQ(rd->send_start_ns, now_ns_);
  EXPECT_EQ(rd->write_start_ns, now_ns_);
  EXPECT_EQ(rd->keys[0].nbytes, 5);
  const TaskState& one = t("one");
  // The value has been sent but w-a has not reported it yet, so the task counts as processing
  // there. It has no run_spec, as there is nothing to compute, and it is restricted to the worker
  // chosen for the value.
  EXPECT_EQ(one.state, S::Processing);
  EXPECT_EQ(one.processing_on, WorkerAddress("w-a"));
  EXPECT_EQ(one.worker_restrictions, std::vector<WorkerAddress>{WorkerAddress("w-a")});
  EXPECT_TRUE(one.who_wants.contains(ClientId("c1")));
  EXPECT_FALSE(one.run_spec.has_value());
  EXPECT_TRUE(w("w-a").processing.contains(TaskKey("one")));
}

TEST_F(OpsTest, ScatterRefusalsWithoutWorkersAndForErredKeys) {
  // Nothing to place: no client record either.
  EXPECT_TRUE(scatter({}).empty());
  EXPECT_FALSE(state().view().clients().contains(ClientId("c1")));
  LogCapture log;
  auto m = scatter({"p", "q"});
  EXPECT_TRUE(log.has(LogLevel::Warn, "scheduling", "scatter from c1 dropped because no target workers are registered"));
  // Each key gets its own error, and no task is created for either.
  auto e = client_msgs<tc::TaskErred>(m, "c1");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(text(e[1]->exception), "No workers available for scatter");
  EXPECT_TRUE(state().view().tasks().empty());

  add_worker("a");
  submit({spec("bad")}, keys({"bad"}));
  erred("bad", "a");
  // One unusable key refuses the whole call. "fresh" would be fine by itself, but it is neither
  // created nor sent, and both keys get an error that names only "bad".
  m = scatter({"fresh", "bad"});
  e = client_msgs<tc::TaskErred>(m, "c1");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(text(e[0]->exception), "Cannot scatter to existing keys: [\"bad\"]");
  EXPECT_FALSE(exists("fresh"));
  EXPECT_TRUE(m.worker_messages.empty());
}

}  // namespace
