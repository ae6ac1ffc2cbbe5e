/*
 * Drives one SchedulerState through the same message entry for nearly all inputs, with time held
 * in two counters that move only when a test calls advance(). A helper of the fixture builds a
 * message, send() handles it and validates the state, and the returned MessageMaps go to the free
 * reader functions, which filter them by recipient and message type. The state is built on first
 * use, so settings, tuning and starting time must be chosen before any helper touches it. The
 * setup accessors bypass the messages and write records directly.
 */
#pragma once
// A small vocabulary for driving a SchedulerState in tests: workers, graphs,
// completions, and readers for the messages it returns. Every helper that
// changes the state checks it with the full validation afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/scheduler/dispatch.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/table_setup.hpp"
#include "core/scheduler/validator.hpp"

using zelkor::core::scheduler::testing::TableSetup;

namespace zelkor::core::scheduler::testing {

using S = SchedulerTaskState;

// Dependencies keep the order given. The run_spec is the same short payload for all tasks, so
// tasks differ only in key, dependencies and priority unless a test edits the result.
inline TaskSpec spec(std::string key, std::vector<std::string> deps = {}, TaskPriority prio = {}) {
  TaskSpec t;
  t.key = TaskKey(key);
  t.run_spec = SharedBytes(std::string_view("payload"));
  for (auto& d : deps) t.dependencies.emplace_back(d);
  t.priority = prio;
  return t;
}

// The task, to run only on worker w.
inline TaskSpec on(TaskSpec t, std::string_view w) {
  // Replaces any restriction set before, so nesting on() leaves only the outermost worker.
  t.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress(w)};
  return t;
}

inline std::vector<TaskKey> keys(std::initializer_list<const char*> ks) {
  std::vector<TaskKey> out;
  for (const char* k : ks) out.emplace_back(k);
  return out;
}

// The pointers refer into `maps`, which must outlive them: keep the result of send() in a variable
// rather than passing the call itself. A worker with no entry gives an empty vector, the same as
// one whose messages are all of other types.
template <class M>
std::vector<const M*> worker_msgs(const MessageMaps& maps, std::string_view w) {
  std::vector<const M*> out;
  auto it = maps.worker_messages.find(w);
  if (it == maps.worker_messages.end()) return out;
  for (const auto& m : it->second)
    if (auto* p = std::get_if<M>(&m)) out.push_back(p);
  return out;
}

// Works as worker_msgs() does, for a client's messages, and its pointers depend on `maps` in the
// same way.
template <class M>
std::vector<const M*> client_msgs(const MessageMaps& maps, std::string_view c) {
  std::vector<const M*> out;
  auto it = maps.client_messages.find(c);
  if (it == maps.client_messages.end()) return out;
  for (const auto& m : it->second)
    if (auto* p = std::get_if<M>(&m)) out.push_back(p);
  return out;
}

// Keys of the ComputeTask messages a worker received, in order.
inline std::vector<std::string> computed(const MessageMaps& maps, std::string_view w) {
  // Copies the keys out as strings, so unlike worker_msgs() the result stays valid after `maps` is
  // gone.
  std::vector<std::string> out;
  for (const auto* m : worker_msgs<zelkor::core::to_worker::ComputeTask>(maps, w)) out.push_back(m->key.str());
  return out;
}

// (key, destination) of every SendData key a holder received, in order.
inline std::vector<std::pair<std::string, std::string>> sends(const MessageMaps& maps, std::string_view holder) {
  // Flattens messages into pairs: one SendData with keys a and b for w2 gives (a, w2) and (b, w2),
  // so the size counts keys, not messages.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto* m : worker_msgs<zelkor::core::to_worker::SendData>(maps, holder))
    for (const auto& k : m->keys) out.emplace_back(k.str(), m->to_worker.str());
  return out;
}

// kind_index is the position of the alternative within the event's kind, so reordering those
// alternatives changes what a number passed here selects.
inline std::size_t count_events(const SchedulerState& s, std::size_t kind_index) {
  return static_cast<std::size_t>(std::count_if(s.view().events().events().begin(), s.view().events().events().end(),
                                                [&](const Event& e) { return e.kind.index() == kind_index; }));
}

// GoogleTest constructs a new fixture object for each test, so neither the state nor the clocks
// carry over from one test to the next.
class SchedulerTest : public ::testing::Test {
 public:
  // Read once, when state() builds the scheduler; a change made after that has no effect on it.
  SchedulerSettings settings_{.event_log_capacity = 100000, .speculate_depth = 0, .transfer_credit_count = 0};
  SchedulerTuning tuning_{};
  std::unique_ptr<SchedulerState> s_;
  std::uint64_t now_ns_ = 1'700'000'000'000'000'000ull;
  std::uint64_t mono_ns_ = 1'000'000;

  SchedulerState& state() {
    // Takes the clocks as they stand at the first call, including any changes a test made to them
    // directly.
    if (!s_) s_ = std::make_unique<SchedulerState>(settings_, tuning_, Time{now_ns_, mono_ns_});
    return *s_;
  }
  void advance(std::uint64_t ns) {
    // Both clocks move by the same amount, so their difference stays constant. The new time is
    // written straight into the state; no message is handled and no validation follows.
    now_ns_ += ns;
    mono_ns_ += ns;
    TableSetup::set_time(state(), Time{now_ns_, mono_ns_});
  }
  void check() {
    auto err = try_validate_state(state().view());
    // The error text is evaluated only when the expectation fails, which is exactly when err holds
    // a value. A failure is recorded but the test goes on.
    EXPECT_FALSE(err.has_value()) << err->to_text();
  }
  // One message through the scheduler's entry, the state validated after.
  MessageMaps send(SchedulerMessage m) {
    // Handling does not move the clocks, so consecutive sends share one time unless advance()
    // comes between them.
    auto out = handle_scheduler_message(state(), std::move(m), Time{now_ns_, mono_ns_});
    check();
    return out;
  }
  // The messages of workers and clients, each through send().
  MessageMaps add_worker(std::string addr, std::uint64_t nthreads = 1,
                         std::optional<std::uint64_t> limit = std::nullopt) {
    to_scheduler::RegisterWorker r;
    r.address = WorkerAddress(addr);
    r.nthreads = nthreads;
    // 8 GiB for all workers; only the optional limit varies.
    r.memory_bytes = 1ull << 33;
    r.memory_limit = limit;
    return send(std::move(r));
  }
  MessageMaps submit(std::vector<TaskSpec> specs, std::vector<TaskKey> wanted, std::string client = "c1") {
    return send(
        to_scheduler::UpdateGraph{std::move(specs), std::move(wanted), ClientId(client), std::nullopt, std::nullopt});
  }
  // A graph whose tasks all join group `group`.
  MessageMaps submit_group(std::vector<TaskSpec> specs, std::vector<TaskKey> wanted, std::string group,
                           std::optional<std::string> metadata = std::nullopt, std::string client = "c1") {
    return send(to_scheduler::UpdateGraph{std::move(specs), std::move(wanted), ClientId(client), std::move(group),
                                          std::move(metadata)});
  }
  MessageMaps finish(std::string worker, std::string key, std::int64_t nbytes = 100,
                     std::vector<std::string> released = {}) {
    to_scheduler::TaskFinished r;
    r.key = TaskKey(key);
    r.worker = WorkerAddress(worker);
    r.nbytes = nbytes;
    // Reports a compute span of 1,000,000 ns starting at the current time. Its end lies ahead of
    // the fixture's clock, which stays put; call advance() if later steps should happen after it.
    r.startstops.push_back(Startstop{StartstopAction::Compute, now_ns_, now_ns_ + 1'000'000});
    for (auto& k : released) r.released_keys.emplace_back(k);
    return send(std::move(r));
  }
  // All reports travel in one message, so validation runs once after the whole batch, whereas
  // repeated finish() calls validate between tasks.
  MessageMaps tasks_finished(std::string worker, std::vector<TaskFinishedSpec> reports) {
    return send(to_scheduler::TasksFinished{WorkerAddress(worker), std::move(reports)});
  }
  // The source comes before the destination, as in transfer_failed(); both are plain strings, so
  // swapped arguments still compile.
  MessageMaps received(std::vector<TaskKey> ks, std::string from, std::string to) {
    return send(to_scheduler::DataReceived{std::move(ks), WorkerAddress(from), WorkerAddress(to)});
  }
  MessageMaps task_erred(std::string key, std::string worker, std::string exception, std::string traceback) {
    return send(to_scheduler::TaskErred{TaskKey(key), WorkerAddress(worker), Bytes(exception.begin(), exception.end()),
                                        std::move(traceback)});
  }
  MessageMaps release_keys(std::vector<TaskKey> ks, std::string client = "c1") {
    return send(to_scheduler::ClientReleasesKeys{std::move(ks), ClientId(client)});
  }
  MessageMaps desire_keys(std::vector<TaskKey> ks, std::string client = "c1") {
    return send(to_scheduler::ClientDesires{std::move(ks), ClientId(client)});
  }
  MessageMaps transfer_failed(std::vector<TaskKey> ks, std::string from, std::string to, std::string reason) {
    return send(to_scheduler::TransferFailed{std::move(ks), WorkerAddress(from), WorkerAddress(to), std::move(reason)});
  }
  MessageMaps pushed_freed(std::vector<TaskKey> ks, std::string worker) {
    return send(to_scheduler::PushedDataFreed{std::move(ks), WorkerAddress(worker)});
  }
  MessageMaps cancel_done(std::vector<TaskKey> ks, std::string worker) {
    return send(to_scheduler::CancelComputeDone{std::move(ks), WorkerAddress(worker)});
  }
  MessageMaps scatter_data(std::vector<ScatterDataSpec> data, std::string client = "c1",
                           std::optional<std::vector<WorkerAddress>> workers = std::nullopt) {
    return send(to_scheduler::ScatterData{std::move(data), ClientId(client), std::move(workers)});
  }
  // A client's telemetry, as the client's own connection sends it.
  void telemetry(to_scheduler::ClientTelemetry msg) {
    // Copied before msg is moved from, since the handler also needs the sender as a separate
    // argument. That argument is why this does not go through send(). Telemetry is expected to
    // produce no messages for anyone.
    const SharedText sender = msg.client;
    EXPECT_TRUE(handle_scheduler_message(state(), std::move(msg), Time{now_ns_, mono_ns_}, sender).empty());
    check();
  }
  // One phase event of a client's (kind, key, metadata), in its telemetry.
  void client_event(std::string client, std::string kind, std::optional<TaskKey> key,
                    std::vector<std::pair<std::string, std::string>> metadata) {
    telemetry(to_scheduler::ClientTelemetry{
        ClientId(client), {}, {ClientEventWire{std::move(kind), std::move(key), std::move(metadata)}}, {}});
  }
  // A worker closed on request: the client's CloseWorker, then the end of
  // the worker's connection, whose messages are returned.
  MessageMaps close_worker(std::string worker) {
    // The messages this first step returns are dropped; a test that wants them must send
    // CloseWorker itself.
    send(to_scheduler::CloseWorker{WorkerAddress(worker), "closed by the test"});
    return send(to_scheduler::PeerDisconnected{SharedText(worker), "closed"});
  }
  // A copy of `key` that `holder` pushed to `to` on an order: the way a
  // worker becomes one more holder of a value.
  MessageMaps replicate(std::string key, std::string holder, std::string to) {
    // The order is entered in the tables first so that the receipt reported below answers a send
    // the scheduler knows of. The order messages are discarded, and validation runs only after the
    // receipt. An unknown key fails the test and skips the order, but the receipt is still sent.
    const TaskState* ts = state().view().task(SharedText(key));
    EXPECT_NE(ts, nullptr) << key;
    WorkerMessages orders;
    if (ts != nullptr)
      TableSetup::issue_or_defer_send(state(), WorkerAddress(holder), ts->key, ts->nbytes, WorkerAddress(to),
                                      std::nullopt, orders);
    return received({TaskKey(key)}, holder, to);
  }
  const TaskState& t(std::string_view key) {
    const TaskState* ts = state().view().task(SharedText(key));
    EXPECT_NE(ts, nullptr) << key;
    // Lets a test continue after a failed lookup instead of dereferencing null; st() and exists()
    // are the lookups for keys that may be absent.
    static TaskState none;
    return ts ? *ts : none;
  }
  // An absent key reads as Forgotten without failing the test, so use exists() to tell whether a
  // record remains.
  S st(std::string_view key) {
    const TaskState* ts = state().view().task(SharedText(key));
    return ts ? ts->state : S::Forgotten;
  }
  bool exists(std::string_view key) { return state().view().task(SharedText(key)) != nullptr; }
  // The worker must be registered: there is no fallback record here, as there is in t().
  const SchedWorkerState& w(std::string_view addr) { return *state().view().worker(SharedText(addr)); }
  // Records to write, for a state no input reaches (chosen figures, a broken
  // invariant): through the tables' seam.
  TaskState& setup_t(std::string_view key) {
    // Writes through this reference are not validated at once; the next helper that ends in
    // check() judges them, so a test of a broken invariant should call the validator itself first.
    TaskState* ts = task_for_setup(state(), SharedText(key));
    EXPECT_NE(ts, nullptr) << key;
    static TaskState none;
    return ts ? *ts : none;
  }
  // Needs a registered worker, as w() does, and leaves its writes unvalidated, as setup_t() does.
  SchedWorkerState& setup_w(std::string_view addr) { return *worker_for_setup(state(), SharedText(addr)); }
};

}  // namespace zelkor::core::scheduler::testing
