// The loops of a running worker against a fake scheduler on the in-process
// transport: requests in, results back into the state, batches out, and the
// instructions the state returns carried out.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/base/clock.hpp"
#include "core/observe/perf_counters.hpp"
#include "fake_scheduler.hpp"
#include "worker/instructions/dispatch.hpp"
#include "worker/loop_bodies.hpp"
#include "worker_dirs.hpp"
#include "worker_fixture.hpp"
#include "core/worker/table_setup.hpp"

using zelkor::core::worker::testing::tables_for_setup;

namespace zelkor::worker {
namespace {

namespace fs = std::filesystem;
namespace cw = core::worker;
namespace tw = core::to_worker;
namespace ts = core::to_scheduler;
using core::LogLevel;
using core::worker::test_support::LogCapture;
using core::worker::test_support::text_of;
using core::worker::test_support::value_of;
using runtime::Async;
using test_support::FakeScheduler;
using test_support::make_worker;
using test_support::run_worker;
using test_support::until;

// The executors used in these tests give the run_spec back as the value, so the text passed here
// is also the result a test can look for. Each dependency is given as a key only.
tw::ComputeTask compute_with_spec(std::string key, std::string run_spec, std::vector<std::string> deps = {}) {
  tw::ComputeTask c;
  c.key = core::TaskKey(key);
  c.run_spec = core::SharedBytes(std::string_view(run_spec));
  for (auto& d : deps) c.dependencies.emplace_back(d);
  return c;
}

std::string header_text(const SerializedValue& v) { return std::string(v.header.begin(), v.header.end()); }

// Holds every execution until opened; echoes the payload like the default.
class GatedExecutor final : public ExecuteFn {
 public:
  ExecuteOutcome execute(std::span<const std::uint8_t> run_spec, const core::TextMap<DataValue>&, std::uint64_t,
                         std::uint64_t, const TaskKey&) const override {
    // The count is raised under the mutex before the wait, so a test that sees started() go up
    // knows the task is inside its executor. The method is const, hence the mutable members.
    std::unique_lock lock(mu_);
    ++started_;
    cv_.wait(lock, [&] { return open_; });
    return Finished{.value = DataValue(core::Bytes(run_spec.begin(), run_spec.end())), .nbytes = run_spec.size()};
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Holds back executions that reach the wait from now on. One that was released but has not woken
  // yet would find open_ false again and stay held, so a test should see the earlier result before
  // it shuts the gate.
  void shut() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  // Counts executions since the gate was made, finished ones included; it does not go down when
  // one ends.
  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int started_ = 0;
  bool open_ = false;
};

// The worker's end of the scheduler connection, recording the size of each
// batch and able to refuse them.
class RecordingComm final : public comm::Comm {
 public:
  explicit RecordingComm(std::shared_ptr<comm::Comm> inner) : inner_(std::move(inner)) {}
  Async<comm::CommResult<void>> send(core::Message m) override { return inner_->send(std::move(m)); }
  Async<comm::CommResult<core::Message>> recv() override { return inner_->recv(); }
  Async<comm::CommResult<void>> send_batch(std::vector<core::Message> messages) override {
    // Noted before the refusal check, so a refused batch is listed as well.
    batches.push_back(messages.size());
    // The messages are dropped here and do not reach the inner connection; the caller sees the
    // same kind of error as from a broken pipe.
    if (refuse) return refused();
    return inner_->send_batch(std::move(messages));
  }
  Async<comm::CommResult<std::vector<core::Message>>> recv_batch(std::size_t max) override {
    return inner_->recv_batch(max);
  }
  void close() override {
    closed = true;
    inner_->close();
  }

  std::vector<std::size_t> batches;
  bool refuse = false;
  bool closed = false;

 private:
  // A coroutine of its own, so that send_batch can stay a plain function that passes on the inner
  // connection's Async.
  static Async<comm::CommResult<void>> refused() { co_return comm::comm_fail(comm::CommError::io("pipe broke")); }
  std::shared_ptr<comm::Comm> inner_;
};

class WorkerLoops : public ::testing::Test {
 protected:
  ~WorkerLoops() override {
    // No executor thread stays blocked after the test.
    if (gate) gate->open();
  }

  // One thread, so tasks run one after another and their results come in a fixed order. Without a
  // memory limit the worker has no spill directory in its state even though a path is given here;
  // tests that spill must pass a limit.
  WorkerConfig config(std::optional<std::uint64_t> limit = std::nullopt) {
    WorkerConfig c;
    c.nthreads = 1;
    c.memory_limit = limit;
    c.spill_dir = tmp.path() / "spill";
    c.death_dump_dir = (tmp.path() / "dumps").string();
    return c;
  }

  // Makes the worker and runs it until it has registered.
  Async<std::shared_ptr<Worker>> start(WorkerConfig c, std::shared_ptr<comm::Comm> scheduler = nullptr) {
    auto w = co_await make_worker(sched, std::move(c), nullptr, std::move(scheduler));
    if (!w) co_return nullptr;
    // The gate must be in place before the worker runs, or the first task could go to the default
    // executor.
    if (gate) w->set_callbacks(gate, nullptr, nullptr);
    // outcome is a member of the fixture because the run writes to it long after this coroutine
    // has returned.
    runtime::spawn(*runtime::current_executor(), run_worker(w, outcome));
    // Waiting for the registration makes sure that what a test sends next meets a running worker,
    // and takes that message off the connection before the test looks for its own.
    auto reg = co_await sched.registration();
    EXPECT_TRUE(reg.has_value());
    co_return w;
  }

  // Closes the worker through the scheduler and expects a run without error. Tests whose worker
  // ends by itself wait on outcome instead and do not call this.
  Async<void> stop(const std::shared_ptr<Worker>& w) {
    co_await sched.close_worker(w);
    co_await until([&] { return outcome.has_value(); });
    EXPECT_TRUE(outcome && outcome->has_value());
  }

  test::TempDir tmp;
  FakeScheduler sched;
  LogCapture logs;
  std::shared_ptr<GatedExecutor> gate;
  std::optional<core::Result<void>> outcome;
};

// ---- sender ----

std::string describe(const core::Message& m) {
  // Writes a message as a short tag with its keys run together, so that a whole batch compares as
  // a list of strings: completions of a and b give "TF:ab". Kinds not listed give an empty string,
  // which would stand out in the comparison.
  const auto& msg = std::get<core::ToScheduler>(m).msg;
  std::string out;
  if (const auto* f = std::get_if<ts::TasksFinished>(&msg)) {
    out = "TF:";
    for (const auto& t : f->tasks) out += t.key.str();
  } else if (const auto* d = std::get_if<ts::DataForClients>(&msg)) {
    out = "DC:";
    for (const auto& v : d->data) out += v.key.str();
  } else if (const auto* c = std::get_if<ts::StateCleared>(&msg)) {
    out = "M" + c->worker.str();
  }
  return out;
}

TEST(SenderFolding, RunsOfCompletionsAndClientValuesBecomeOneMessageEach) {
  auto done = [](const char* k) { return OutboundMessage(core::TaskFinishedSpec{.key = core::TaskKey(k)}); };
  auto value = [](const char* k) {
    return OutboundMessage(core::DataForClientSpec{.key = core::TaskKey(k), .value = {}, .client = {}, .trace_ctx = {}});
  };
  auto plain = [](const char* tag) {
    return OutboundMessage(core::SchedulerMessage(ts::StateCleared{.worker = core::WorkerAddress(tag)}));
  };
  struct Case {
    std::vector<OutboundMessage> queued;
    std::vector<std::string> sent;
  };
  std::vector<Case> cases;
  // The plain message ends the first run. The completions after it start a new message and are not
  // pulled forward, so the order across kinds stays as queued.
  cases.push_back({{done("a"), done("b"), done("c"), plain("1"), done("d"), done("e")}, {"TF:abc", "M1", "TF:de"}});
  // A change of kind ends a run too: z is not joined to x and y across the completion between
  // them.
  cases.push_back({{value("x"), value("y"), done("a"), value("z")}, {"DC:xy", "TF:a", "DC:z"}});
  cases.push_back({{plain("1"), plain("2")}, {"M1", "M2"}});
  // Nothing here stands next to its own kind, so five queued entries stay five messages.
  cases.push_back({{done("a"), value("x"), plain("1"), value("y"), done("b")}, {"TF:a", "DC:x", "M1", "DC:y", "TF:b"}});
  for (auto& c : cases) {
    const auto batch = fold_outbound(c.queued, core::WorkerAddress("tcp://w:1"));
    std::vector<std::string> sent;
    for (const auto& m : batch) {
      sent.push_back(describe(m));
      const auto& msg = std::get<core::ToScheduler>(m).msg;
      if (const auto* f = std::get_if<ts::TasksFinished>(&msg)) {
        // The queued specs carry no worker address; folding fills in the one it is given.
        EXPECT_EQ(f->worker, "tcp://w:1");
      }
    }
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(WorkerLoops, MessagesQueuedTogetherLeaveInBatchesOfTwenty) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto recording = std::make_shared<RecordingComm>(sched.worker_side);
    // Made without start(), which would run the worker at once; the 25 messages have to be queued
    // before the sender loop takes its first batch.
    auto w = co_await make_worker(sched, config(), nullptr, recording);
    CO_ASSERT_TRUE(w);
    for (int i = 0; i < 25; ++i) {
      w->outbound_tx().send_now(
          OutboundMessage(core::SchedulerMessage(ts::StateCleared{.worker = core::WorkerAddress(std::to_string(i))})));
    }
    runtime::spawn(*runtime::current_executor(), run_worker(w, outcome));
    CO_ASSERT_TRUE(co_await sched.registration());
    for (int i = 0; i < 25; ++i) {
      auto m = co_await sched.expect<ts::StateCleared>();
      CO_ASSERT_TRUE(m);
      // The numbers arrive in sending order, so splitting into batches does not reorder messages.
      EXPECT_EQ(m->worker, std::to_string(i));
    }
    // A batch holds at most 20, so 25 leave as 20 and 5. The registration is not listed because it
    // does not go through send_batch.
    EXPECT_EQ(recording->batches, (std::vector<std::size_t>{20, 5}));

    // A batch that cannot be sent ends the worker and closes the connection.
    recording->refuse = true;
    w->outbound_tx().send_now(OutboundMessage(core::SchedulerMessage(ts::StateCleared{})));
    co_await until([&] { return outcome.has_value(); });
    // The run ends with a value and not an error: a lost scheduler connection is a normal end for
    // the worker, reported by the warning below.
    CO_ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_TRUE(recording->closed);
    EXPECT_TRUE(logs.has(LogLevel::Warn, "lifecycle",
                         "worker " + w->address().str() +
                             " failed to send scheduler messages; closing scheduler connection: Io(\"pipe broke\")"));
  }());
}

// ---- scheduler requests and task results ----

TEST_F(WorkerLoops, AComputedValueIsReportedAndSentToAClientAndAMissingOneIsReportedLost) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await start(config());
    CO_ASSERT_TRUE(w);
    // The counter is shared by the whole process, so the test compares against its value before
    // the task.
    const std::uint64_t executed = core::worker_perf().tasks_executed.load();
    {
      core::WorkerMessage request(compute_with_spec("x", "payload of x"));
      co_await sched.send(w, std::move(request));
    }
    auto finished = co_await sched.expect<ts::TasksFinished>();
    CO_ASSERT_TRUE(finished);
    EXPECT_EQ(finished->worker, w->address());
    CO_ASSERT_EQ(finished->tasks.size(), 1u);
    EXPECT_EQ(finished->tasks[0].key, "x");
    EXPECT_EQ(core::worker_perf().tasks_executed.load(), executed + 1);

    {
      // One request for two keys, of which the worker holds only x. The held value must go out
      // although the other key cannot be served.
      core::WorkerMessage request(tw::GetData{.keys = {core::TaskKey("x"), core::TaskKey("gone")},
                                       .for_client = core::ClientId("client-1")});
      co_await sched.send(w, std::move(request));
    }
    auto values = co_await sched.expect<ts::DataForClients>();
    CO_ASSERT_TRUE(values);
    CO_ASSERT_EQ(values->data.size(), 1u);
    EXPECT_EQ(values->data[0].key, "x");
    EXPECT_EQ(values->data[0].client, "client-1");
    EXPECT_EQ(header_text(values->data[0].value), "payload of x");
    // The key it does not hold is reported as lost from here, so the
    // scheduler asks another holder or computes it again.
    auto lost = co_await sched.expect<ts::TransferFailed>();
    CO_ASSERT_TRUE(lost);
    EXPECT_EQ(lost->keys, std::vector<core::TaskKey>{core::TaskKey("gone")});
    // The failed transfer is reported with this worker at both ends, as there is no second worker
    // in a delivery to a client.
    EXPECT_EQ(lost->from_worker, w->address());
    EXPECT_EQ(lost->to_worker, w->address());
    EXPECT_EQ(lost->reason, "data not found on source worker");
    EXPECT_TRUE(logs.has(LogLevel::Warn, "zelkor_worker::dispatch",
                         "SendDataForClients: key gone not in data or spilled"));
    co_await stop(w);
  }());
}

// The worker's end of the scheduler connection, with messages the test puts
// behind the next one read, as if they had come in the same read.
class BurstComm final : public comm::Comm {
 public:
  explicit BurstComm(std::shared_ptr<comm::Comm> inner) : inner_(std::move(inner)) {}
  Async<comm::CommResult<void>> send(core::Message m) override { return inner_->send(std::move(m)); }
  Async<comm::CommResult<core::Message>> recv() override { return inner_->recv(); }
  Async<comm::CommResult<void>> send_batch(std::vector<core::Message> messages) override {
    return inner_->send_batch(std::move(messages));
  }
  Async<comm::CommResult<std::vector<core::Message>>> recv_batch(std::size_t max) override {
    return inner_->recv_batch(max);
  }
  // Gives out the queued messages only when the worker asks for what is already buffered; nullopt
  // means nothing more is waiting. A test must therefore fill behind first and then send the
  // message that wakes the reader.
  std::optional<comm::CommResult<comm::RawMessage>> recv_raw_buffered() override {
    if (behind.empty()) return std::nullopt;
    core::Message m = std::move(behind.front());
    behind.pop_front();
    return comm::CommResult<comm::RawMessage>(comm::RawMessage(std::move(m)));
  }
  void close() override { inner_->close(); }

  std::deque<core::Message> behind;

 private:
  std::shared_ptr<comm::Comm> inner_;
};

TEST_F(WorkerLoops, RequestsReadTogetherKeepTheOrderOfOneStepEach) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto burst = std::make_shared<BurstComm>(sched.worker_side);
    auto w = co_await start(config(), burst);
    CO_ASSERT_TRUE(w);
    auto to_worker = [&](core::WorkerMessage m) { return core::Message(core::ToWorker{w->address(), std::move(m)}); };

    // Three tasks read together all run, in order.
    burst->behind.push_back(to_worker(core::WorkerMessage(compute_with_spec("b", "payload of b"))));
    // b and c are put in place before a is sent: a is the message the loop wakes up for, and the
    // other two are then found behind it.
    burst->behind.push_back(to_worker(core::WorkerMessage(compute_with_spec("c", "payload of c"))));
    {
      core::WorkerMessage request(compute_with_spec("a", "payload of a"));
      co_await sched.send(w, std::move(request));
    }
    std::string done;
    // The completions may come folded into one message or spread over several, so keys are
    // collected until there are three.
    while (done.size() < 3) {
      auto finished = co_await sched.expect<ts::TasksFinished>();
      CO_ASSERT_TRUE(finished);
      for (const auto& t : finished->tasks) done += t.key.str();
    }
    EXPECT_EQ(done, "abc");
    EXPECT_TRUE(burst->behind.empty());

    // A value asked for by a client leaves before the release read behind
    // the request is applied: the client gets it, nothing is reported lost.
    burst->behind.push_back(to_worker(core::WorkerMessage(tw::FreeKeys{.keys = {core::TaskKey("a")}})));
    {
      // The release of a already waits behind this request. If both were applied to the state
      // before the value was read, the client would get a loss report instead of the value.
      core::WorkerMessage request(tw::GetData{.keys = {core::TaskKey("a")}, .for_client = core::ClientId("client-1")});
      co_await sched.send(w, std::move(request));
    }
    auto values = co_await sched.expect<ts::DataForClients>();
    CO_ASSERT_TRUE(values);
    CO_ASSERT_EQ(values->data.size(), 1u);
    EXPECT_EQ(header_text(values->data[0].value), "payload of a");
    EXPECT_FALSE(logs.any_containing("not in data or spilled"));

    // A request the loop answers itself, read behind a task, is handled
    // after it: the Close ends the worker.
    burst->behind.push_back(to_worker(core::WorkerMessage(tw::Close{.reason = std::string("bye")})));
    {
      core::WorkerMessage request(compute_with_spec("d", "payload of d"));
      // The close waits behind this task. The test checks that it is reached and ends the worker,
      // not that d is completed.
      co_await sched.send(w, std::move(request));
    }
    co_await until([&] { return outcome.has_value(); });
    EXPECT_TRUE(outcome && outcome->has_value());
    EXPECT_TRUE(logs.any_containing("Worker received close request: bye"));
  }());
}

TEST_F(WorkerLoops, AValueThatCannotBeSerializedIsReportedAsAnError) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await start(config());
    CO_ASSERT_TRUE(w);
    {
      // The built-in serializer cannot convert an interpreter object.
      auto st = co_await w->state()->lock();
      // Put straight into the state, since the default executor yields plain bytes and could not
      // produce such a value.
      zelkor::core::worker::test_support::hold(
          *st, "obj", 8, core::now_ns(), DataValue(core::PythonObject{core::ForeignRef(std::make_shared<int>(1))}));
    }
    {
      core::WorkerMessage request(tw::GetData{.keys = {core::TaskKey("obj")}, .for_client = core::ClientId("c")});
      co_await sched.send(w, std::move(request));
    }
    // The value is held but cannot be converted, so it is reported as a task error. A loss report
    // would make the scheduler look for another copy or compute it again, to no use.
    auto erred = co_await sched.expect<ts::TaskErred>();
    CO_ASSERT_TRUE(erred);
    EXPECT_EQ(erred->key, "obj");
    EXPECT_EQ(erred->worker, w->address());
    EXPECT_EQ(erred->traceback, "value of obj could not be serialized: default_serializer cannot convert a Python value");
    // The exception bytes are the same text as the traceback, so no pickled exception object is
    // involved.
    EXPECT_EQ(std::string(erred->exception.begin(), erred->exception.end()), erred->traceback);
    co_await stop(w);
  }());
}

TEST_F(WorkerLoops, ASpilledValueIsReadBackForAClientAndALostSpillFileIsReported) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    // The limit is there to get a spill directory; at 1 GB the spill itself is started by hand
    // below.
    auto w = co_await start(config(1'000'000'000));
    CO_ASSERT_TRUE(w);
    std::string path;
    {
      auto st = co_await w->state()->lock();
      CO_ASSERT_TRUE(st->view().spill_dir().has_value());
      path = *st->view().spill_dir() + "/s.spill";
      zelkor::core::worker::test_support::hold(*st, "s", 4096, core::now_ns(), value_of("spilled value"));
    }
    {
      cw::Instructions spill;
      // Hands the spill to the worker directly, which avoids having to build up real memory
      // pressure.
      spill.emplace_back(cw::SpillToDisk{.key = core::TaskKey("s"), .path = path});
      co_await w->instructions().execute_instructions(std::move(spill));
    }
    bool spilled = false;
    while (!spilled) {
      // Reading the state needs an awaited lock, so the test polls by hand. The lock is given back
      // before the sleep; holding it would keep the worker from recording the finished spill.
      auto st = co_await w->state()->lock();
      spilled = st->view().spilled().contains(core::TaskKey("s"));
      st.unlock();
      if (!spilled) co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    {
      auto st = co_await w->state()->lock();
      EXPECT_EQ(st->view().spill_count(), 1u);
      EXPECT_EQ(st->view().spill_prefixes().at("s").spill_keys, 1u);
    }
    {
      core::WorkerMessage request(tw::GetData{.keys = {core::TaskKey("s")}, .for_client = core::ClientId("c")});
      co_await sched.send(w, std::move(request));
    }
    auto values = co_await sched.expect<ts::DataForClients>();
    CO_ASSERT_TRUE(values);
    CO_ASSERT_EQ(values->data.size(), 1u);
    EXPECT_EQ(header_text(values->data[0].value), "spilled value");

    // The state still lists s as spilled while its file is gone, so the failure shows up only when
    // the file is read.
    fs::remove(path);
    {
      core::WorkerMessage request(tw::GetData{.keys = {core::TaskKey("s")}, .for_client = core::ClientId("c")});
      co_await sched.send(w, std::move(request));
    }
    auto lost = co_await sched.expect<ts::TransferFailed>();
    CO_ASSERT_TRUE(lost);
    EXPECT_EQ(lost->keys, std::vector<core::TaskKey>{core::TaskKey("s")});
    EXPECT_EQ(lost->reason, "data not found on source worker");
    // Only the start of the message is compared; the reason after it comes from the system.
    EXPECT_TRUE(logs.any_containing("Failed to stream spill file \"" + path + "\" to client: "));
    co_await stop(w);
  }());
}

TEST_F(WorkerLoops, ValuesTheSchedulerSendsLandInMemoryAndAreReported) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await start(config());
    CO_ASSERT_TRUE(w);
    tw::ReceiveData data;
    data.from_worker = core::WorkerAddress("tcp://scatter:1");
    SerializedValue v;
    v.header = core::Bytes{'h', 'i'};
    v.buffers.push_back(core::Bytes(5, 7));
    // The size given is the whole value: 2 header bytes and 5 buffer bytes make 7, the number the
    // receive counter shows below.
    data.keys.push_back(tw::ReceivedValue{core::TaskKey("r"), std::move(v), 7});
    {
      core::WorkerMessage request(std::move(data));
      co_await sched.send(w, std::move(request));
    }
    auto received = co_await sched.expect<ts::DataReceived>();
    CO_ASSERT_TRUE(received);
    EXPECT_EQ(received->keys, std::vector<core::TaskKey>{core::TaskKey("r")});
    EXPECT_EQ(received->worker, w->address());
    EXPECT_EQ(w->shared_metrics()->bytes_received.load(), 7u);
    auto st = co_await w->state()->lock();
    EXPECT_TRUE(st->view().data().contains(core::TaskKey("r")));
    st.unlock();
    co_await stop(w);
  }());
}

TEST_F(WorkerLoops, AResultForATaskClearedMeanwhileIsDiscardedAndCloseEndsTheWorkerWhileTasksRun) {
  gate = std::make_shared<GatedExecutor>();
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await start(config());
    CO_ASSERT_TRUE(w);
    const std::uint64_t executed = core::worker_perf().tasks_executed.load();
    {
      core::WorkerMessage request(compute_with_spec("a", "first"));
      co_await sched.send(w, std::move(request));
    }
    // The task has to be inside the executor before the state is cleared; otherwise it could be
    // dropped while queued and leave no stale result to discard.
    co_await until([&] { return gate->started() == 1; });
    {
      core::WorkerMessage request(tw::ClearState{});
      co_await sched.send(w, std::move(request));
    }
    // Waits until the clear has been applied, and only then lets the task finish, so that its
    // result surely arrives late.
    CO_ASSERT_TRUE(co_await sched.expect<ts::StateCleared>());
    gate->open();
    co_await until([&] { return logs.any_containing("Discarding stale result for a"); });
    EXPECT_TRUE(logs.has(LogLevel::Debug, "zelkor_worker::loops",
                         "Discarding stale result for a (freed or dispatch superseded)"));
    // A discarded result does not count as an executed task.
    EXPECT_EQ(core::worker_perf().tasks_executed.load(), executed);
    // Nothing was reported for it: the next message is the answer to this.
    {
      core::WorkerMessage request(tw::QueryLogs{.query_id = 5, .min_level = 4, .limit = 1});
      co_await sched.send(w, std::move(request));
    }
    auto reply = co_await sched.expect<ts::LogsResponse>();
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(reply->query_id, 5u);

    // A second task is held in its executor when Close arrives.
    gate->shut();
    {
      core::WorkerMessage request(compute_with_spec("b", "second"));
      co_await sched.send(w, std::move(request));
    }
    // The count goes on from the first task, so 2 means that b is now held by the closed gate.
    co_await until([&] { return gate->started() == 2; });
    co_await sched.close_worker(w);
    // The run ends while b is still blocked, so closing does not wait for executor threads. The
    // fixture's destructor opens the gate afterwards.
    co_await until([&] { return outcome.has_value(); });
    EXPECT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ(gate->started(), 2);
  }());
}

TEST_F(WorkerLoops, LogQueriesClampTheirLevelAndSpanQueriesAreAnswered) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await start(config());
    CO_ASSERT_TRUE(w);
    {
      auto st = co_await w->state()->lock();
      for (LogLevel level : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
        // One entry for each of the five levels, and only the warning has the target spill, so
        // each filter below has a known number of matches.
        tables_for_setup(*st).log_buffer.push(core::LogEntry{.timestamp_ns = 1 + static_cast<std::uint64_t>(level),
                                           .level = level,
                                           .target = level == LogLevel::Warn ? "spill" : "lifecycle",
                                           .message = std::string(core::to_text(level)),
                                           .source = {}});
      }
    }
    struct Case {
      std::optional<std::uint8_t> min_level;
      std::optional<std::string> target;
      std::size_t expected;
    };
    // Levels are numbered from 0 for trace to 4 for error, so 1 leaves out only trace. Larger
    // numbers are brought down to 4; otherwise they would match nothing.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 5},  // no level filter
        {1, std::nullopt, 4},             // debug and above
        {4, std::nullopt, 1},             // error only
        {9, std::nullopt, 1},             // above error counts as error
        {255, std::nullopt, 1},
        {std::nullopt, "spill", 1},
    };
    std::uint64_t id = 0;
    for (const Case& c : cases) {
      {
        core::WorkerMessage request(tw::QueryLogs{
                                 .query_id = ++id, .min_level = c.min_level, .target_contains = c.target, .limit = 100});
        co_await sched.send(w, std::move(request));
      }
      auto reply = co_await sched.expect<ts::LogsResponse>();
      CO_ASSERT_TRUE(reply);
      EXPECT_EQ(reply->query_id, id);
      EXPECT_EQ(reply->worker, w->address());
      // The total is that of the buffer before filtering, so it stays 5 in each case.
      EXPECT_EQ(reply->total_in_buffer, 5u);
      EXPECT_EQ(reply->logs.size(), c.expected) << "case " << id;
      if (c.min_level && *c.min_level >= 4) {
        for (const auto& e : reply->logs) EXPECT_EQ(e.level, LogLevel::Error);
      }
    }
    {
      core::WorkerMessage request(tw::QuerySpans{.query_id = 77, .filter = {}});
      co_await sched.send(w, std::move(request));
    }
    auto spans = co_await sched.expect<ts::SpansResponse>();
    CO_ASSERT_TRUE(spans);
    EXPECT_EQ(spans->query_id, 77u);
    EXPECT_EQ(spans->worker, w->address());
    co_await stop(w);
  }());
}

// ---- instructions ----

TEST(InstructionOrder, UnspillsFollowEverythingElseAndSpillsComeLast) {
  // Gives each instruction a one-letter label taken from whichever field its kind has, so that the
  // resulting order can be compared as text.
  auto key_of = [](const cw::WorkerInstruction& i) -> std::string {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, cw::SendToScheduler>) {
            return std::get<ts::StateCleared>(x.message).worker.str();
          } else if constexpr (std::is_same_v<T, cw::DeleteSpillFile>) {
            return x.path;
          } else if constexpr (std::is_same_v<T, cw::SendDataForClients>) {
            return x.client.str();
          } else if constexpr (std::is_same_v<T, cw::SendDataToWorker>) {
            return x.to_worker.str();
          } else {
            return x.key.str();
          }
        },
        i);
  };
  // The three groups are mixed on purpose, with two unspills and two spills set apart, to check
  // the order inside each group as well.
  cw::Instructions list;
  list.emplace_back(cw::Unspill{.key = core::TaskKey("A"), .path = "a"});
  list.emplace_back(cw::Execute{.key = core::TaskKey("B")});
  list.emplace_back(cw::SpillToDisk{.key = core::TaskKey("C"), .path = "c"});
  list.emplace_back(cw::SendToScheduler{ts::StateCleared{.worker = core::WorkerAddress("D")}});
  list.emplace_back(cw::Unspill{.key = core::TaskKey("E"), .path = "e"});
  list.emplace_back(cw::SpillToDisk{.key = core::TaskKey("F"), .path = "f"});
  list.emplace_back(cw::DeleteSpillFile{.path = "G"});
  std::vector<std::string> order;
  for (const auto& i : dispatch::execution_order(std::move(list))) order.push_back(key_of(i));
  // B, D and G keep their order, then the unspills A and E, then the spills C and F: the groups
  // move, but no two members of a group change places.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "D", "G", "A", "E", "C", "F"}));

  // Without disk work the list keeps its order.
  cw::Instructions plain;
  plain.emplace_back(cw::Execute{.key = core::TaskKey("H")});
  plain.emplace_back(cw::DeleteSpillFile{.path = "I"});
  plain.emplace_back(cw::Execute{.key = core::TaskKey("J")});
  order.clear();
  for (const auto& i : dispatch::execution_order(std::move(plain))) order.push_back(key_of(i));
  EXPECT_EQ(order, (std::vector<std::string>{"H", "I", "J"}));
}

TEST(InstructionDispatch, CommonInstructionsReachTheirQueuesAndOthersAreRefused) {
  LogCapture logs;
  auto [tasks, task_rx] = core::make_blocking_queue<ExecuteTask>();
  auto [outbound, outbound_rx] = runtime::unbounded_queue<OutboundMessage>();
  // Taken before dispatching because the counter is shared by the whole process.
  const std::uint64_t sent = core::worker_perf().messages_sent.load();
  // The four calls cover both queues and a refusal: an execution goes to the task queue, the two
  // messages go to the outbound queue, and the unspill fits neither and only leaves a warning.
  dispatch::execute_common_instruction(tasks, outbound, cw::Execute{.key = core::TaskKey("t"), .dispatch_id = 9});
  dispatch::execute_common_instruction(
      tasks, outbound, cw::SendToScheduler{ts::TaskFinished{.key = core::TaskKey("t"), .nbytes = 3}});
  dispatch::execute_common_instruction(tasks, outbound, cw::SendToScheduler{ts::StateCleared{}});
  dispatch::execute_common_instruction(tasks, outbound, cw::Unspill{.key = core::TaskKey("u"), .path = "p"});

  auto task = task_rx.recv_for(std::chrono::nanoseconds(0));
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->key, "t");
  EXPECT_EQ(task->dispatch_id, 9u);
  auto first = outbound_rx.try_recv();
  ASSERT_TRUE(first.has_value());
  // A finished task is queued as a spec and not as a ready message, which is what lets the sender
  // fold neighbouring completions into one. Other messages are queued as they are.
  ASSERT_TRUE(std::holds_alternative<core::TaskFinishedSpec>(*first));
  EXPECT_EQ(std::get<core::TaskFinishedSpec>(*first).nbytes, 3);
  auto second = outbound_rx.try_recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<core::SchedulerMessage>(*second));
  EXPECT_FALSE(outbound_rx.try_recv().has_value());
  // Only the two scheduler messages count; the execution and the refused unspill do not.
  EXPECT_EQ(core::worker_perf().messages_sent.load(), sent + 2);
  EXPECT_TRUE(logs.has(LogLevel::Warn, "zelkor_worker::dispatch",
                       "Unexpected instruction Discriminant(6) in static instruction context (needs &self)"));

  // With the sender loop gone the message is dropped, yet counted.
  outbound_rx = {};
  dispatch::execute_common_instruction(tasks, outbound, cw::SendToScheduler{ts::StateCleared{}});
  EXPECT_EQ(core::worker_perf().messages_sent.load(), sent + 3);
}

TEST_F(WorkerLoops, AListThatNeedsNoWaitingIsCarriedOutAtOnceAndAnyOtherIsLeftForTheAwaitedRoad) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await start(config());
    CO_ASSERT_TRUE(w);
    auto cleared = [](const char* name) {
      return cw::SendToScheduler{ts::StateCleared{.worker = core::WorkerAddress(name)}};
    };
    cw::Instructions immediate;
    immediate.emplace_back(cleared("first"));
    immediate.emplace_back(cleared("second"));
    // True means the whole list has been carried out, and the list is left empty, so the caller
    // has nothing to pass on.
    EXPECT_TRUE(w->instructions().execute_at_once(immediate));
    EXPECT_TRUE(immediate.empty());

    // A value for a client needs the state lock and may read a file: the
    // list is refused whole and keeps its order for execute_instructions.
    cw::Instructions mixed;
    mixed.emplace_back(cleared("third"));
    mixed.emplace_back(cw::SendDataForClients{.keys = {core::TaskKey("gone")}, .client = core::ClientId("c")});
    // The first entry could go out at once, but sending it and then refusing would make the
    // awaited road send it twice. The list is therefore left untouched, with both entries.
    EXPECT_FALSE(w->instructions().execute_at_once(mixed));
    CO_ASSERT_EQ(mixed.size(), 2u);
    co_await w->instructions().execute_instructions(std::move(mixed));

    // The names arrive in this order and once each, so the refused attempt sent nothing.
    for (const char* name : {"first", "second", "third"}) {
      auto m = co_await sched.expect<ts::StateCleared>();
      CO_ASSERT_TRUE(m);
      EXPECT_EQ(m->worker, name);
    }
    auto lost = co_await sched.expect<ts::TransferFailed>();
    CO_ASSERT_TRUE(lost);
    EXPECT_EQ(lost->keys, std::vector<core::TaskKey>{core::TaskKey("gone")});
    co_await stop(w);
  }());
}

TEST_F(WorkerLoops, AnUnspillThatCannotBeSubmittedReachesTheStateAsAFailure) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    // Made but not run, as the pipeline only exists once the worker runs.
    auto w = co_await make_worker(sched, config());
    CO_ASSERT_TRUE(w);
    // Before run there is no unspill pipeline yet.
    {
      cw::Instructions unspill;
      unspill.emplace_back(cw::Unspill{.key = core::TaskKey("u"), .path = "nowhere"});
      // The failure is not returned to the caller: it waits as a result for the state and takes
      // effect when the worker runs below.
      co_await w->instructions().execute_instructions(std::move(unspill));
    }
    EXPECT_TRUE(logs.has(LogLevel::Error, "spill", "UnspillPipeline not initialized"));
    runtime::spawn(*runtime::current_executor(), run_worker(w, outcome));
    CO_ASSERT_TRUE(co_await sched.registration());
    // Nothing explains the failure: the value is lost and the worker ends.
    co_await until([&] { return outcome.has_value(); });
    // Here outcome holds an error, unlike after a close or a lost connection.
    CO_ASSERT_TRUE(outcome && !outcome->has_value());
    EXPECT_TRUE(outcome->error().message.starts_with(
        "FATAL: Unspill failed for key 'u' with error: UnspillPipeline not initialized"))
        << outcome->error().message;
  }());
}

TEST_F(WorkerLoops, AFailedUnspillOfAnInputEndsTheWorkerInsteadOfLeavingItsTaskWaiting) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await start(config(1'000'000'000));
    CO_ASSERT_TRUE(w);
    std::string path;
    {
      auto st = co_await w->state()->lock();
      CO_ASSERT_TRUE(st->view().spill_dir().has_value());
      path = *st->view().spill_dir() + "/x.spill";
      zelkor::core::worker::test_support::hold(*st, "x", 4096, core::now_ns(), value_of("input"));
    }
    {
      cw::Instructions spill;
      spill.emplace_back(cw::SpillToDisk{.key = core::TaskKey("x"), .path = path});
      co_await w->instructions().execute_instructions(std::move(spill));
    }
    // The file may be there before the state knows of the spill, so the test waits for both.
    // Removing the file earlier would disturb the spill itself.
    co_await until([&] { return fs::exists(path); });
    bool spilled = false;
    while (!spilled) {
      auto st = co_await w->state()->lock();
      spilled = st->view().spilled().contains(core::TaskKey("x"));
      st.unlock();
      if (!spilled) co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    // From here on x exists only as an entry in the state, with no data behind it.
    fs::remove(path);
    {
      // y needs x as an input, so the worker must read x back before it can run y, and that read
      // fails.
      core::WorkerMessage request(compute_with_spec("y", "f", {"x"}));
      co_await sched.send(w, std::move(request));
    }
    co_await until([&] { return outcome.has_value(); });
    CO_ASSERT_TRUE(outcome && !outcome->has_value());
    EXPECT_TRUE(outcome->error().message.starts_with("FATAL: Unspill failed for key 'x'")) << outcome->error().message;
  }());
}

TEST_F(WorkerLoops, ABurstOfIoCheckKicksCostsOneCheck) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    // Without a spill directory every check says so once.
    auto w = co_await make_worker(sched, config());
    CO_ASSERT_TRUE(w);
    // Queued before the worker runs, so that the I/O check finds all five waiting together.
    for (int i = 0; i < 5; ++i) w->io_check_tx().send_now(Kick{});
    runtime::spawn(*runtime::current_executor(), run_worker(w, outcome));
    CO_ASSERT_TRUE(co_await sched.registration());
    auto checks = [&] {
      std::size_t n = 0;
      // Each check writes this line once, so counting the lines counts the checks. The comparison
      // adds 0 or 1.
      for (const auto& e : logs.entries) n += e.message == "No spill directory configured";
      return n;
    };
    co_await until([&] { return checks() > 0; });
    // The first check has been seen; this gives a second one, if the other kicks caused it, the
    // time to show up before the count is compared.
    co_await test::yield_a_while();
    EXPECT_EQ(checks(), 1u);
    // Only kicks that wait together are merged: one that comes after the check costs a check of
    // its own.
    w->io_check_tx().send_now(Kick{});
    co_await until([&] { return checks() > 1; });
    co_await test::yield_a_while();
    EXPECT_EQ(checks(), 2u);
    co_await stop(w);
  }());
}

}  // namespace
}  // namespace zelkor::worker
