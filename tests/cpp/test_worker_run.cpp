// A worker's life against a fake scheduler on the in-process transport (or
// over TCP, where the worker decodes what it is sent): registration, the
// bound peer listener, executor threads, requests it cannot read, stopping
// and teardown.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "async_test_support.hpp"
#include "comm/channel.hpp"
#include "comm/tcp.hpp"
#include "fake_scheduler.hpp"
#include "runtime/event_loop.hpp"
#include "worker/death_dump/prior_death.hpp"
#include "worker/worker.hpp"
#include "worker_dirs.hpp"
#include "worker_fixture.hpp"

namespace zelkor::worker {
namespace {

namespace fs = std::filesystem;
using core::LogLevel;
using core::to_scheduler::RegisterWorker;
using core::worker::test_support::LogCapture;
using test_support::FakeScheduler;
using test_support::make_worker;
using test_support::run_worker;
using test_support::until;
using runtime::Async;

// Runs a worker on the test's own event loop while the test body plays the scheduler at the other
// end of a connection. The usual path is to connect, make the worker, spawn its run so the body
// can carry on, take the registration, and then end the run by a close request, a stop request or
// a dropped connection. A spawned run writes its result into an optional that the body polls; the
// log, the temporary directory and the scheduler's end show the rest. Spawned runs refer to the
// body's locals, so a body waits for the run to end before it returns.
class WorkerRun : public ::testing::Test {
 protected:
  // Neither directory is created here. A test that plants dumps has to make the dump directory
  // itself, and the spill path must stay absent when there is no limit to spill for.
  WorkerConfig config(std::optional<std::uint64_t> limit) {
    WorkerConfig c;
    c.nthreads = 3;
    c.memory_limit = limit;
    c.spill_dir = tmp.path() / "spill";
    c.death_dump_dir = (tmp.path() / "dumps").string();
    return c;
  }
  // Declared before the scheduler and the log capture, so it is destroyed after both.
  test::TempDir tmp;
  FakeScheduler sched;
  LogCapture logs;
};

TEST_F(WorkerRun, RegistersItsBoundAddressAndFiguresThenTearsDownOnClose) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await make_worker(sched, config(5000));
    CO_ASSERT_TRUE(w);
    // The address is already final here, before run(): making the worker binds its listener, so
    // the dump below can be written under the right name.
    const std::string address = w->address().str();
    EXPECT_EQ(w->listen_address(), address);
    // Must be set before the run is spawned, since the result goes into the registration message.
    w->set_instance_type_probe([](std::string) -> Async<std::optional<std::string>> { co_return "m5.large"; });
    // A dump of this address from a minute ago, and one of another worker.
    fs::create_directory(tmp.path() / "dumps");
    // The time is 60'000'000'000 ns, one minute, before now. The text is kept because the
    // registration must carry the dump exactly as it was written.
    const std::string own = "{\"worker\":\"" + address + "\",\"timestamp_ns\":" +
                            std::to_string(core::wall_clock_now_ns() - 60'000'000'000ull) + "}";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the worker can look for it.
    std::ofstream(tmp.path() / "dumps" / "zelkor-worker-sigterm-1.json") << own;
    std::ofstream(tmp.path() / "dumps" / "zelkor-worker-sigterm-2.json")
        << "{\"worker\":\"elsewhere\",\"timestamp_ns\":" << core::wall_clock_now_ns() << "}";

    std::optional<core::Result<void>> outcome;
    // Spawned rather than awaited: the run ends only after the close request that this same body
    // sends further down, so awaiting it here would never finish.
    runtime::spawn(*runtime::current_executor(), run_worker(w, outcome));
    auto reg = co_await sched.registration();
    CO_ASSERT_TRUE(reg);
    EXPECT_EQ(reg->address, address);
    EXPECT_EQ(reg->nthreads, 3u);
    // With a limit set, both memory figures are that limit; the physical size is reported only
    // when there is none.
    EXPECT_EQ(reg->memory_bytes, 5000u);
    EXPECT_EQ(reg->memory_limit, 5000u);
    EXPECT_EQ(reg->instance_type, "m5.large");
    EXPECT_EQ(reg->prior_death, own);
    // Reporting a dump uses it up, so it cannot be reported again by a later worker. The other
    // worker's dump is just as recent but stays, because a dump of the worker's own address was
    // found.
    EXPECT_FALSE(fs::exists(tmp.path() / "dumps" / "zelkor-worker-sigterm-1.json"));
    EXPECT_TRUE(fs::exists(tmp.path() / "dumps" / "zelkor-worker-sigterm-2.json"));

    // Copied while the worker runs, because the worker no longer names a spill directory after
    // teardown and the path is needed to check the removal.
    const auto spill = w->spill_directory();
    CO_ASSERT_TRUE(spill);
    EXPECT_TRUE(fs::is_directory(*spill));
    {
      // The guard lives only in this block, so the lock is released before the body awaits the
      // worker again.
      auto guard = co_await w->state()->lock();
      EXPECT_EQ(guard->view().spill_dir(), spill->string());
      EXPECT_EQ(guard->view().memory_limit(), 5000u);
    }

    // A second run while the first runs changes nothing.
    auto again = co_await w->run();
    // The refusal goes to the second caller alone. The first run goes on, as the close request
    // that ends it normally below shows.
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(again.error().message, "run() called twice");

    co_await sched.close_worker(w);
    // Sending the close request does not wait for the teardown, so the file checks must come after
    // the outcome is set.
    co_await until([&] { return outcome.has_value(); });
    CO_ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_FALSE(fs::exists(*spill));
    EXPECT_FALSE(fs::exists(spill->string() + ".lock"));
    EXPECT_FALSE(w->spill_directory());

    EXPECT_TRUE(logs.has(LogLevel::Info, "lifecycle",
                         "Worker " + address +
                             " registering with scheduler (memory_limit: Some(5000) bytes, instance_type: "
                             "Some(\"m5.large\"))"));
    EXPECT_TRUE(logs.has(LogLevel::Info, "lifecycle",
                         "Worker " + address + " registered, listening for peers on " + address));
    EXPECT_TRUE(logs.has(LogLevel::Info, "lifecycle", "Worker received close request: bye"));
    EXPECT_TRUE(logs.has(LogLevel::Info, "lifecycle", "Worker " + address + " run loop exited; shutting down"));

    // Nothing else was sent: once the worker lets go of its end, the
    // connection just ends.
    const std::weak_ptr<comm::Comm> comm = sched.worker_side;
    // Both owners must let go before the receive below. The expired weak pointer proves that no
    // leftover coroutine still holds the worker's end, so the receive reports the end of the
    // connection instead of waiting.
    sched.worker_side.reset();
    w.reset();
    EXPECT_TRUE(comm.expired());
    auto after = co_await sched.scheduler_side->recv();
    EXPECT_FALSE(after.has_value());
  }());
}

TEST_F(WorkerRun, AMemoryLimitOfZeroIsNoLimit) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await make_worker(sched, config(0));
    CO_ASSERT_TRUE(w);
    EXPECT_FALSE(w->memory_limit());
    // Called directly, ahead of the run, to show that the missing limit itself prevents the setup
    // and not some later step of the run.
    EXPECT_FALSE(co_await w->setup_spill_directory());
    std::optional<core::Result<void>> outcome;
    runtime::spawn(*runtime::current_executor(), run_worker(w, outcome));
    auto reg = co_await sched.registration();
    CO_ASSERT_TRUE(reg);
    EXPECT_EQ(reg->memory_bytes, total_physical_memory());
    // Guards the comparison above, which would also hold if the physical size could not be read
    // and both sides were zero.
    EXPECT_GT(reg->memory_bytes, 0u);
    EXPECT_EQ(reg->memory_limit, std::nullopt);
    EXPECT_EQ(reg->instance_type, std::nullopt);
    EXPECT_EQ(reg->prior_death, std::nullopt);
    EXPECT_FALSE(fs::exists(tmp.path() / "spill"));
    EXPECT_TRUE(logs.any_containing("(memory_limit: None bytes, instance_type: None)"));
    // Ends the run from the worker's side, with no message from the scheduler, and still counts as
    // success.
    w->request_stop();
    co_await until([&] { return outcome.has_value(); });
    EXPECT_TRUE(outcome && outcome->has_value());
    EXPECT_TRUE(logs.any_containing("asked to stop"));
  }());
}

TEST_F(WorkerRun, TheAddressIsTheBoundTcpAddressAndPeersReachItWhileTheWorkerRuns) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto tcp = std::make_shared<comm::TcpTransport>();
    WorkerConfig c = config(std::nullopt);
    // Port 0 lets the system pick a free port. The worker must publish the port it was given,
    // since a peer could not connect to an address ending in ":0".
    c.listen_address = "127.0.0.1:0";
    auto w = co_await make_worker(sched, c, tcp);
    CO_ASSERT_TRUE(w);
    const std::string address = w->address().str();
    EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
    EXPECT_FALSE(address.ends_with(":0")) << address;

    std::optional<core::Result<void>> outcome;
    runtime::spawn(*runtime::current_executor(), run_worker(w, outcome));
    auto reg = co_await sched.registration();
    CO_ASSERT_TRUE(reg);
    EXPECT_EQ(reg->address, address);
    // By the time the scheduler hears of the worker, peers can connect.
    auto connect = tcp->connect(address);
    auto peer = co_await std::move(connect);
    EXPECT_TRUE(peer.has_value());

    co_await sched.close_worker(w);
    co_await until([&] { return outcome.has_value(); });
    CO_ASSERT_TRUE(outcome && outcome->has_value());
    // The worker object is still alive here, so it is the end of the run, not destruction, that
    // closes the listener.
    auto reconnect = tcp->connect(address);
    auto late = co_await std::move(reconnect);
    EXPECT_FALSE(late.has_value());
  }());
}

TEST_F(WorkerRun, AListenerThatCannotBeBoundIsAnError) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    WorkerConfig c = config(std::nullopt);
    // The text has no port, so binding fails while the worker is being made and the caller gets an
    // error instead of a worker.
    c.listen_address = "no-port-here";
    auto make = Worker::make(c, sched.worker_side, std::make_shared<comm::TcpTransport>());
    auto w = co_await std::move(make);
    CO_ASSERT_TRUE(!w);
    // Only the beginning is compared, because the rest of the message is the transport's own
    // wording.
    EXPECT_TRUE(w.error().message.starts_with("Failed to start peer listener: Io(")) << w.error().message;
    EXPECT_TRUE(logs.any_containing("Failed to start peer listener: Io("));
  }());
}

TEST_F(WorkerRun, AFailedRegistrationEndsTheRunAndKeepsTheWorkerRunnable) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await make_worker(sched, config(5000));
    CO_ASSERT_TRUE(w);
    // With the scheduler's end gone before the run starts, sending the registration fails. That is
    // logged as an error, yet run() returns success.
    sched.scheduler_side.reset();
    auto first = co_await w->run();
    EXPECT_TRUE(first.has_value());
    EXPECT_TRUE(logs.has(LogLevel::Error, "lifecycle", "Failed to register with scheduler: ChannelClosed"));
    // Nothing was torn down, and the worker may try again.
    const auto spill = w->spill_directory();
    CO_ASSERT_TRUE(spill);
    EXPECT_TRUE(fs::is_directory(*spill));
    // Returns success again rather than the "run() called twice" error, so the failed attempt must
    // have cleared the mark that refuses a second run.
    auto second = co_await w->run();
    EXPECT_TRUE(second.has_value());
  }());
}

TEST_F(WorkerRun, LosingTheSchedulerEndsTheRun) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await make_worker(sched, config(5000));
    CO_ASSERT_TRUE(w);
    std::optional<core::Result<void>> outcome;
    runtime::spawn(*runtime::current_executor(), run_worker(w, outcome));
    CO_ASSERT_TRUE(co_await sched.registration());
    const auto spill = w->spill_directory();
    // Dropped after registration this time, so the run does tear down: the spill directory goes,
    // whereas a failed registration leaves it in place.
    sched.scheduler_side.reset();
    co_await until([&] { return outcome.has_value(); });
    CO_ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_TRUE(logs.any_containing("lost scheduler connection, shutting down: channel closed"));
    CO_ASSERT_TRUE(spill);
    EXPECT_FALSE(fs::exists(*spill));
  }());
}

TEST_F(WorkerRun, AFailureDuringStartIsReportedNotThrown) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    auto w = co_await make_worker(sched, config(std::nullopt));
    CO_ASSERT_TRUE(w);
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception therefore surfaces where the worker awaits the probe, not where it calls it.
    w->set_instance_type_probe([](std::string) -> Async<std::optional<std::string>> {
      throw std::runtime_error("probe broke");
      co_return std::nullopt;
    });
    auto out = co_await w->run();
    CO_ASSERT_TRUE(!out);
    EXPECT_EQ(out.error().message, "worker runtime failed: probe broke");
    EXPECT_TRUE(logs.any_containing("failed to start: probe broke"));
    // It never registered: the connection ends with nothing on it.
    sched.worker_side.reset();
    w.reset();
    auto next = co_await sched.scheduler_side->recv();
    EXPECT_FALSE(next.has_value());
  }());
}

// Requests a worker cannot decode (here: text that is not UTF-8, which the
// scheduler's encoder writes as it is given). A query is answered and the
// worker reads on; any other request ends the worker, which the scheduler
// handles as a lost worker.
TEST_F(WorkerRun, AnUnreadableQueryIsAnsweredAndAnyOtherUnreadableRequestEndsTheRun) {
  test::run_bounded([&]() -> Async<void> {
    comm::TcpTransport tcp;
    co_await sched.connect_over(tcp);
    auto w = co_await make_worker(sched, config(std::nullopt));
    CO_ASSERT_TRUE(w);
    std::optional<core::Result<void>> outcome;
    runtime::spawn(*runtime::current_executor(), run_worker(w, outcome));
    CO_ASSERT_TRUE(co_await sched.registration());

    core::to_worker::QueryLogs unreadable;
    // The id comes back in the answer although the rest of the request cannot be decoded, which
    // lets the scheduler match the answer to the query it has open.
    unreadable.query_id = 7;
    unreadable.target_contains = std::string("\xff\xfe");
    unreadable.limit = 10;
    co_await sched.send(w, unreadable);
    auto logs_answer = co_await sched.expect<core::to_scheduler::LogsResponse>();
    CO_ASSERT_TRUE(logs_answer);
    EXPECT_EQ(logs_answer->query_id, 7u);
    // A logs answer reports the failure as its single entry, at error level. The spans answer
    // below has no such entry and is just empty.
    CO_ASSERT_EQ(logs_answer->logs.size(), 1u);
    EXPECT_EQ(logs_answer->logs[0].level, LogLevel::Error);
    EXPECT_TRUE(logs_answer->logs[0].message.starts_with("Could not read a QueryLogs request from the scheduler: "
                                                         "serialization error: string is not valid utf8"))
        << logs_answer->logs[0].message;

    core::to_worker::QuerySpans spans;
    spans.query_id = 8;
    spans.filter.name_prefix = std::string("\xed\xa0\x80");  // a surrogate
    co_await sched.send(w, spans);
    auto spans_answer = co_await sched.expect<core::to_scheduler::SpansResponse>();
    CO_ASSERT_TRUE(spans_answer);
    EXPECT_EQ(spans_answer->query_id, 8u);
    EXPECT_TRUE(spans_answer->spans.empty());

    // The connection is still in step: a readable query is answered as ever.
    core::to_worker::QueryLogs readable;
    readable.query_id = 9;
    readable.limit = 10;
    co_await sched.send(w, readable);
    auto readable_answer = co_await sched.expect<core::to_scheduler::LogsResponse>();
    CO_ASSERT_TRUE(readable_answer);
    EXPECT_EQ(readable_answer->query_id, 9u);
    // Two unreadable queries have been handled by now and the run has still not ended.
    EXPECT_FALSE(outcome.has_value());

    // Named: g++ 12 cannot take a string literal's array into a coroutine's
    // temporaries.
    core::to_worker::FreeKeys overlong{{TaskKey(std::string("\xc0\xaf"))}};  // an overlong "/"
    co_await sched.send(w, overlong);
    co_await until([&] { return outcome.has_value(); });
    // The run ends with success here too; the reason for stopping is found only in the log.
    CO_ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_TRUE(logs.any_containing("could not read a request from the scheduler, shutting down"));
    // The sockets go with the loop they were made on.
    sched.scheduler_side.reset();
    sched.worker_side.reset();
  }());
}

// Counts the tasks it runs and the threads it runs them on.
class CountingExecutor final : public ExecuteFn {
 public:
  ExecuteOutcome execute(std::span<const std::uint8_t>, const core::TextMap<DataValue>&, std::uint64_t,
                         std::uint64_t, const TaskKey&) const override {
    // Holds each task a moment so that both threads take part.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    // Counted under the same lock as the thread id, so a reader that sees 20 runs also sees the
    // threads of all 20.
    ++count;
    return Finished{};
  }
  std::size_t runs() const {
    std::lock_guard lock(mu);
    return count;
  }
  std::size_t thread_count() const {
    std::lock_guard lock(mu);
    return threads.size();
  }

 private:
  // The fields are mutable because execute() is const yet records each call, from several threads
  // at once; the mutex covers both the set and the count.
  mutable std::mutex mu;
  mutable std::set<std::thread::id> threads;
  mutable std::size_t count = 0;
};

TEST_F(WorkerRun, ExecutorThreadsRunTasksWithTheInstalledCallback) {
  test::run_bounded([&]() -> Async<void> {
    co_await sched.connect();
    WorkerConfig c = config(std::nullopt);
    c.nthreads = 2;
    auto w = co_await make_worker(sched, c);
    CO_ASSERT_TRUE(w);
    auto exec = std::make_shared<CountingExecutor>();
    w->set_callbacks(exec, nullptr, nullptr);
    // Tasks queued before the threads exist wait for them.
    for (int i = 0; i < 20; ++i) w->task_tx().send(ExecuteTask{.key = "k" + std::to_string(i)});
    std::optional<core::Result<void>> outcome;
    runtime::spawn(*runtime::current_executor(), run_worker(w, outcome));
    co_await until([&] { return exec->runs() == 20; });
    EXPECT_EQ(exec->runs(), 20u);
    // Exactly two: no more threads than nthreads allows, and each of them took at least one of the
    // 20 tasks.
    EXPECT_EQ(exec->thread_count(), 2u);
    w->request_stop();
    co_await until([&] { return outcome.has_value(); });
    EXPECT_TRUE(outcome && outcome->has_value());
  }());
}

}  // namespace
}  // namespace zelkor::worker
