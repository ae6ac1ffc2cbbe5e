// A client's cluster-wide requests against a stand-in for its connection:
// state queries and their time limit, the summary card's bounded size
// query, restarts with each way they end, closing a worker, and the checks
// and message of a scatter.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "client/backend.hpp"
#include "client/cluster_control.hpp"
#include "client/scatter.hpp"
#include "client/shared_state.hpp"
#include "client/state_queries.hpp"
#include "core/base/error.hpp"

using namespace zelkor;
using namespace zelkor::client;
using namespace std::chrono_literals;

namespace {

namespace ts = core::to_scheduler;
namespace qr = core::query_response;

// Takes what the client queues, as the connection thread would, and lets
// the test answer through the shared tables, as the receive task would.
// Answers nothing unless told to.
class StandInScheduler {
 public:
  using Answer = std::function<void(ClientShared&, const core::SchedulerMessage&)>;

  // The thread runs on this object's members, so they are set before it starts. It owns the
  // receiving end of the queue and calls the answer function itself, so answers reach the client
  // from another thread, as they would in real use.
  explicit StandInScheduler(Answer answer = {}) : answer_(std::move(answer)) {
    auto [backend, outgoing] = ClientBackend::make();
    backend_ = backend;
    thread_ = std::thread([this, outgoing = std::move(outgoing)]() mutable {
      while (auto m = outgoing.recv_blocking()) {
        auto& msg = std::get<core::ToScheduler>(*m).msg;
        {
          // The message is recorded before it is answered, so a test that has its answer finds the
          // request in seen(). The lock is released first, so the answer function runs without it.
          std::lock_guard lock(mutex_);
          seen_.push_back(msg);
        }
        if (answer_) answer_(shared, msg);
      }
    });
  }
  ~StandInScheduler() {
    // Giving up the backend closes the queue, which ends the loop in the thread; joining first
    // would wait forever. The join must be done before the members the thread uses are destroyed.
    backend_ = {};
    thread_.join();
  }

  const ClientBackend& backend() const { return backend_; }
  std::vector<core::SchedulerMessage> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // A copy of the i-th message taken, which must be an M; waits a while
  // for it to be taken.
  template <class M>
  M sent(std::size_t i) const {
    // Waits up to about 5 s (1000 times 5 ms). If the message has still not come, at() throws
    // std::out_of_range, and std::get throws if it is of another kind, so either way the test
    // fails rather than reading something wrong.
    for (int tries = 0; tries < 1000 && seen().size() <= i; ++tries) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(mutex_);
    return std::get<M>(seen_.at(i));
  }

  ClientShared shared{"client-0"};

 private:
  Answer answer_;
  ClientBackend backend_;
  mutable std::mutex mutex_;  // guards seen_
  std::vector<core::SchedulerMessage> seen_;
  std::thread thread_;
};

// The id must be the one carried by the request, because the waiting caller is found by it.
void answer_query(ClientShared& shared, std::uint64_t id, core::SchedulerQueryResponse reply) {
  shared.pending_queries().answer(id, std::move(reply));
}

// Answers a dump query with "dump", a state query with one row per asked
// key that is not "new-…", and a restart at once.
void cooperative(ClientShared& shared, const core::SchedulerMessage& m) {
  if (const auto* q = std::get_if<ts::QueryDumpState>(&m)) {
    answer_query(shared, q->query_id, qr::DumpState{q->query_id, "dump"});
  } else if (const auto* q = std::get_if<ts::QuerySchedulerState>(&m)) {
    // No task or worker rows yet, only totals: the 2 and 8 are what the cluster size test reads
    // back as n_workers and total_threads.
    core::SchedulerStateInfo info{{}, {}, 2, 8, 3ULL << 30};
    for (const auto& key : q->keys) {
      // A key without a row is one the scheduler does not know, so the scatter tests use this
      // prefix for names that are still free. The other keys get their rows in the order they were
      // asked for.
      if (key.view().starts_with("new-")) continue;
      core::TaskStateInfo row;
      row.key = key;
      row.state = "Memory";
      info.tasks.push_back(std::move(row));
    }
    answer_query(shared, q->query_id, qr::SchedulerState{q->query_id, std::move(info)});
  } else if (const auto* r = std::get_if<ts::Restart>(&m)) {
    shared.pending_restarts().answer(r->request_id, Unit{});
  }
}

// A closed outgoing queue: the connection thread has ended.
ClientBackend closed_backend() {
  // The receiving end is destroyed on return, so the backend handed out has nobody to take its
  // messages and each request through it fails with "channel closed".
  auto [backend, outgoing] = ClientBackend::make();
  return backend;
}

TEST(ClientStateQueries, AnswersAreCheckedForTheirKind) {
  StandInScheduler sched(cooperative);
  auto dump = dump_scheduler_state(sched.shared, sched.backend());
  ASSERT_TRUE(dump) << dump.error().message;
  EXPECT_EQ(*dump, "dump");

  auto state = query_scheduler_state(sched.shared, sched.backend(), {"b", "new-x", "a"}, true);
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_EQ(state->tasks.size(), 2u);
  EXPECT_EQ(state->tasks[0].key, "b");
  EXPECT_EQ(state->tasks[1].key, "a");
  const auto sent = sched.seen();
  ASSERT_EQ(sent.size(), 2u);
  const auto& q = std::get<ts::QuerySchedulerState>(sent[1]);
  EXPECT_EQ(q.keys, (std::vector<core::TaskKey>{"b", "new-x", "a"}));
  EXPECT_TRUE(q.include_tasks);
  EXPECT_TRUE(q.include_workers);

  // A reply of the other kind is refused.
  StandInScheduler crossed([](ClientShared& shared, const core::SchedulerMessage& m) {
    // Replies under the right id but with a kind that neither query expects, so the caller is
    // woken and has to reject the content instead of running into its time limit.
    std::uint64_t id = 0;
    if (const auto* q = std::get_if<ts::QueryDumpState>(&m)) id = q->query_id;
    if (const auto* q = std::get_if<ts::QuerySchedulerState>(&m)) id = q->query_id;
    answer_query(shared, id, qr::AllTaskStates{id, {}});
  });
  for (auto result : {dump_scheduler_state(crossed.shared, crossed.backend()).error(),
                      query_scheduler_state(crossed.shared, crossed.backend(), {}, false).error()}) {
    EXPECT_EQ(result.message, "Unexpected response");
    EXPECT_EQ(result.code, core::ErrorCode::kFailed);
  }
}

TEST(ClientStateQueries, AnAnswerThatNeverComesEndsAtTheTimeLimit) {
  StandInScheduler silent;
  const auto start = std::chrono::steady_clock::now();
  // The limit of 50 ms shows up in the message as 0.05s. The 5 s bound below is loose on purpose
  // of a slow machine: it only tells a wait that ended from one that did not.
  auto dump = dump_scheduler_state(silent.shared, silent.backend(), 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(dump);
  EXPECT_EQ(dump.error().code, core::ErrorCode::kTimedOut);
  EXPECT_EQ(dump.error().message, "Scheduler did not answer the query within 0.05s");
  // The abandoned entry is gone: a late answer finds nobody.
  const auto id = silent.sent<ts::QueryDumpState>(0).query_id;
  EXPECT_FALSE(silent.shared.pending_queries().contains(id));

  auto refused = query_scheduler_state(silent.shared, closed_backend(), {}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, core::ErrorCode::kFailed);
  EXPECT_EQ(refused.error().message, "Failed to send: channel closed");
}

TEST(ClientClusterSize, FiguresOnlyFromAnAnswerWithinTheWait) {
  StandInScheduler sched(cooperative);
  auto figures = query_cluster_size(sched.shared, sched.backend());
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->n_workers, 2u);
  EXPECT_EQ(figures->total_threads, 8u);
  const auto q = sched.sent<ts::QuerySchedulerState>(0);
  EXPECT_FALSE(q.include_tasks);
  EXPECT_FALSE(q.include_workers);
  EXPECT_TRUE(q.keys.empty());

  StandInScheduler silent;
  // Unlike the state queries, this one reports no error: a late answer and a closed connection
  // both come back as no figures.
  EXPECT_FALSE(query_cluster_size(silent.shared, silent.backend(), 50ms));
  const auto id = silent.sent<ts::QuerySchedulerState>(0).query_id;
  EXPECT_FALSE(silent.shared.pending_queries().contains(id));

  // A closed connection gives no figures at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(query_cluster_size(silent.shared, closed_backend()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// A client with a stored value and a first error, as before a restart.
void give_history(ClientShared& shared) {
  // One stored result and one error, both for "k": the restart tests then expect a result count of
  // 0 after success and still 1 after a failure.
  shared.store_results({{"k", ResultValue{}}});
  shared.note_first_error("k", {1});
}

TEST(ClientRestart, SuccessStartsANewGeneration) {
  StandInScheduler sched(cooperative);
  give_history(sched.shared);
  // Taken before the restart, so that the later comparison proves that waiters on the batch were
  // notified in between.
  const auto wakeups = sched.shared.batch_notify().sequence();
  // Installed before the restart to show that success does not complete signals of the old
  // generation. The generation goes from 0 to 1, while this signal stays undone.
  auto signal = sched.shared.install_signal("k");
  ASSERT_TRUE(restart_cluster(sched.shared, sched.backend(), 30.0));
  EXPECT_EQ(sched.shared.restart_generation(), 1u);
  EXPECT_EQ(sched.shared.result_count(), 0u);
  EXPECT_FALSE(sched.shared.first_error());
  EXPECT_GT(sched.shared.batch_notify().sequence(), wakeups);
  EXPECT_FALSE(signal->done());  // futures notice the generation instead
  const auto r = sched.sent<ts::Restart>(0);
  EXPECT_EQ(r.client, "client-0");
  EXPECT_FALSE(sched.shared.pending_restarts().contains(r.request_id));
}

TEST(ClientRestart, FailuresLeaveTheClientAsItWas) {
  struct Case {
    const char* name;
    double timeout;
    bool lose_connection;
    core::ErrorCode code;
    const char* text;
  };
  // A timeout of 0 is valid: the request is still sent, which the lookup of its id at the end of
  // the loop relies on, and then expires. The number is printed without trailing zeros, as 0s and
  // 0.25s.
  const Case cases[] = {
      {"no answer within 0 s", 0.0, false, core::ErrorCode::kTimedOut, "client.restart() did not complete within 0s"},
      {"no answer within 0.25 s", 0.25, false, core::ErrorCode::kTimedOut, "client.restart() did not complete within 0.25s"},
      {"connection lost", 30.0, true, core::ErrorCode::kConnectionLost,
       "Connection to scheduler closed before restart completed (scheduler recv ended: reset)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The timeout cases return without answering. For a lost connection the reason is recorded
    // before the client is marked disconnected, so that it is there for the woken caller to put
    // into its message.
    StandInScheduler sched([&c](ClientShared& shared, const core::SchedulerMessage&) {
      if (!c.lose_connection) return;
      shared.record_client_disconnect_reason("scheduler recv ended: reset");
      shared.mark_client_disconnected();
    });
    give_history(sched.shared);
    auto failed = restart_cluster(sched.shared, sched.backend(), c.timeout);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, c.code);
    EXPECT_EQ(failed.error().message, c.text);
    // A failed restart must not clear anything: the generation stays 0 and both the stored value
    // and the first error from give_history remain. Only the pending entry is removed.
    EXPECT_EQ(sched.shared.restart_generation(), 0u);
    EXPECT_EQ(sched.shared.result_count(), 1u);
    EXPECT_TRUE(sched.shared.first_error());
    const auto id = sched.sent<ts::Restart>(0).request_id;
    EXPECT_FALSE(sched.shared.pending_restarts().contains(id));
  }
}

TEST(ClientRestart, RefusedBeforeAnythingIsSent) {
  StandInScheduler sched(cooperative);
  // The value 1e12 is finite and still refused, so there is an upper limit as well. Only the start
  // of the message is compared.
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e12}) {
    auto refused = restart_cluster(sched.shared, sched.backend(), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, core::ErrorCode::kInvalidArgument);
    EXPECT_TRUE(refused.error().message.starts_with("timeout must be a finite number of seconds"));
  }
  EXPECT_TRUE(sched.seen().empty());

  auto closed = restart_cluster(sched.shared, closed_backend(), 30.0);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, core::ErrorCode::kFailed);
  EXPECT_EQ(closed.error().message, "Failed to send: channel closed");
}

TEST(ClientCloseWorker, QueuesTheRequestAsGiven) {
  StandInScheduler sched;
  ASSERT_TRUE(request_close_worker(sched.shared, sched.backend(), "tcp://127.0.0.1:9", "no longer needed"));
  EXPECT_EQ(sched.sent<ts::CloseWorker>(0), (ts::CloseWorker{"tcp://127.0.0.1:9", "no longer needed"}));
  auto closed = request_close_worker(sched.shared, closed_backend(), "w", "r");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, core::ErrorCode::kFailed);
  EXPECT_EQ(closed.error().message, "Failed to send: channel closed");
  // Once the connection is lost the call fails at once, and queues nothing.
  sched.shared.record_client_disconnect_reason("scheduler recv ended: eof");
  sched.shared.mark_client_disconnected();
  // The backend used here still has an open queue, so the refusal comes from the disconnected
  // state in shared. That is why the code is kConnectionLost and not the kFailed of a closed
  // queue.
  auto lost = request_close_worker(sched.shared, sched.backend(), "w", "r");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, core::ErrorCode::kConnectionLost);
  EXPECT_EQ(lost.error().message,
            "Connection to scheduler closed before close_worker was sent (scheduler recv ended: eof).");
}

TEST(ClientScatter, UnsupportedOptionsNamedInFixedOrder) {
  struct Case {
    ScatterOptions options;
    std::optional<std::string> text;
  };
  // The flags stand for broadcast, direct, timeout and asynchronous, in that order, so {true,
  // false, true, false} names broadcast and timeout. With none set there is no text at all.
  const Case cases[] = {
      {{}, std::nullopt},
      {{true, false, true, false}, "Client.scatter does not support broadcast, timeout yet"},
      {{false, true, false, false}, "Client.scatter does not support direct yet"},
      {{true, true, true, true}, "Client.scatter does not support broadcast, direct, timeout, asynchronous yet"},
  };
  for (const Case& c : cases) EXPECT_EQ(unsupported_scatter_options(c.options), c.text);
}

TEST(ClientScatter, KeysAndRepeats) {
  EXPECT_EQ(scatter_key("0", 1), "scatter-0-1");
  EXPECT_EQ(scatter_key("12", 345), "scatter-12-345");
  // Each occurrence after the first is listed: "a" appears three times and is given twice, "b"
  // appears twice and is given once, and "c" is left out.
  EXPECT_EQ(repeated_texts({"a", "b", "a", "c", "a", "b"}), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_TRUE(repeated_texts({}).empty());
}

TEST(ClientScatter, NamedValuesAreCheckedBeforeSending) {
  StandInScheduler sched(cooperative);
  // Repeats are refused without asking the scheduler; no names, no question.
  auto repeated = check_scatter_keys(sched.shared, sched.backend(), {"1", "x", "1"});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().code, core::ErrorCode::kFailed);
  EXPECT_EQ(repeated.error().message, "Cannot scatter duplicate keys: [\"1\"]");
  EXPECT_TRUE(check_scatter_keys(sched.shared, sched.backend(), {}));
  EXPECT_TRUE(sched.seen().empty());

  EXPECT_TRUE(check_scatter_keys(sched.shared, sched.backend(), {"new-a", "new-b"}));
  // Only names that got a row back are reported, in the order asked, so "new-a" is missing from
  // the message. The quote inside the second name is escaped there.
  auto existing = check_scatter_keys(sched.shared, sched.backend(), {"new-a", "old\"q", "old-b"});
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().code, core::ErrorCode::kFailed);
  EXPECT_EQ(existing.error().message, "Cannot scatter to existing keys: [\"old\\\"q\", \"old-b\"]");
  // Index 1 is the second question: the check of the two free names was message 0, and the
  // repeated and empty lists before it sent nothing.
  const auto q = sched.sent<ts::QuerySchedulerState>(1);
  EXPECT_FALSE(q.include_workers);

  // The question's own failure comes back as it is.
  StandInScheduler silent;
  auto unanswered = check_scatter_keys(silent.shared, silent.backend(), {"a"}, 20ms);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().code, core::ErrorCode::kTimedOut);
}

TEST(ClientScatter, OneMessageInTakingOrder) {
  StandInScheduler sched;
  // The worker list is passed on as given, with its order and the repeated "w2" kept.
  ScatterBatch batch("client-3", std::vector<core::WorkerAddress>{"w2", "w1", "w2"});
  // The size is what the caller states and is not worked out from the value: 28 arrives as nbytes
  // although the header holds a single byte.
  batch.add("scatter-3-1", core::SerializedValue{{1}, {}, {}, {}}, 28);
  batch.add("x", core::SerializedValue{{2}, {}, {}, {}}, 5);
  ASSERT_TRUE(std::move(batch).send(sched.shared, sched.backend()));
  const auto m = sched.sent<ts::ScatterData>(0);
  EXPECT_EQ(m.client, "client-3");
  EXPECT_EQ(m.workers, (std::vector<core::WorkerAddress>{"w2", "w1", "w2"}));
  ASSERT_EQ(m.data.size(), 2u);
  EXPECT_EQ(m.data[0].key, "scatter-3-1");
  EXPECT_EQ(m.data[0].nbytes, 28);
  EXPECT_EQ(m.data[1].value.header, core::Bytes{2});

  // Even a batch without values or workers is put on the queue, as the error of the closed queue
  // shows.
  ScatterBatch empty("client-3", std::nullopt);
  auto closed = std::move(empty).send(sched.shared, closed_backend());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "Failed to send: channel closed");
}

}  // namespace
