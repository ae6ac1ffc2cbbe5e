// Filing a received batch into the client's shared state, pass by pass.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "client/receive_routing.hpp"
#include "client/shared_state.hpp"
#include "core/observe/log.hpp"

using namespace zelkor;
using namespace zelkor::client;
using namespace std::chrono_literals;
namespace tc = core::to_client;

namespace {

core::SerializedValue value(std::uint8_t byte) { return core::SerializedValue{{byte}, {}, {}, {}}; }

core::Message routed_notice(core::ClientMessage m) { return core::ToClient{core::ClientId("client-0"), std::move(m)}; }
core::Message routed_result(std::string_view key, std::uint8_t byte) { return routed_notice(tc::TaskResult{core::TaskKey(key), value(byte)}); }
core::Message erred(std::string_view key, std::uint8_t byte) { return routed_notice(tc::TaskErred{core::TaskKey(key), {byte}}); }
core::Message in_memory(std::string_view key) { return routed_notice(tc::KeyInMemory{core::TaskKey(key)}); }
core::Message restarted() { return routed_notice(tc::ClusterRestarted{}); }
core::Message dump_reply(std::uint64_t id) {
  return core::QueryResponse{core::SchedulerQueryResponse(core::query_response::DumpState{id, "dump"})};
}

std::optional<std::uint8_t> stored_value(const ClientShared& shared, std::string_view key) {
  auto entry = shared.result(core::TaskKey(key));
  if (!entry) return std::nullopt;
  if (const auto* v = std::get_if<ResultValue>(&*entry)) return v->value.header.at(0);
  return std::get<ResultError>(*entry).exception.at(0) + 100;  // errors read as 100 + byte
}

TEST(ClientRouting, QueryRepliesAreAnsweredBeforeAnyResultIsStored) {
  ClientShared shared("client-0");
  auto reply = shared.pending_queries().register_reply(4);
  std::vector<core::Message> batch;
  batch.push_back(routed_result("k", 1));
  batch.push_back(dump_reply(4));
  batch.push_back(dump_reply(99));  // nobody asked: dropped
  batch.push_back(core::ToWorker{core::WorkerAddress("w"), core::WorkerMessage()});  // not for a client: dropped

  auto notices = answer_queries(shared, std::move(batch));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(shared.has_result("k"));
  auto got = reply.recv_for(0ns);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<core::query_response::DumpState>(*got).dump, "dump");
  EXPECT_FALSE(shared.pending_queries().contains(4));
}

TEST(ClientRouting, ResultsStoredInOrderAndSignalsSetOnce) {
  ClientShared shared("client-0");
  auto k = shared.install_signal("k");
  auto m = shared.install_signal("m");
  auto untouched = shared.install_signal("u");
  const auto seq = shared.batch_notify().sequence();
  std::vector<core::Message> batch;
  batch.push_back(routed_result("k", 1));
  batch.push_back(in_memory("k"));
  batch.push_back(routed_notice(tc::TaskResults{{{core::TaskKey("x"), value(2)}, {core::TaskKey("x"), value(3)}}}));
  batch.push_back(routed_notice(tc::KeysInMemory{{core::TaskKey("m"), core::TaskKey("nobody")}}));
  batch.push_back(erred("e", 4));
  batch.push_back(erred("f", 5));
  route_received_batch(shared, std::move(batch));

  EXPECT_EQ(stored_value(shared, "k"), 1);
  EXPECT_EQ(stored_value(shared, "x"), 3);  // the later pair wins
  EXPECT_EQ(stored_value(shared, "e"), 104);
  EXPECT_TRUE(k->done());
  EXPECT_TRUE(m->done());
  EXPECT_FALSE(untouched->done());
  EXPECT_EQ(shared.first_error(), (FirstError{"e", {4}}));
  EXPECT_EQ(shared.batch_notify().sequence(), seq + 1);

  // An error already kept stays the first one.
  std::vector<core::Message> later;
  later.push_back(erred("g", 6));
  route_received_batch(shared, std::move(later));
  EXPECT_EQ(shared.first_error()->key, "e");
}

// A restart voids what the same batch listed before it: a key submitted
// again after the restart must not receive the old generation's value.
TEST(ClientRouting, ClusterRestartDropsWhatArrivedBeforeIt) {
  ClientShared shared("client-0");
  shared.store_results({{"old", ResultValue{value(9)}}});
  shared.note_first_error("old", {9});
  auto before = shared.install_signal("before");
  auto after = shared.install_signal("after");
  std::vector<core::Message> batch;
  batch.push_back(routed_result("before", 1));
  batch.push_back(erred("failed", 2));
  batch.push_back(in_memory("before"));
  batch.push_back(restarted());
  batch.push_back(routed_result("after", 3));
  route_received_batch(shared, std::move(batch));

  EXPECT_EQ(shared.restart_generation(), 1u);
  EXPECT_EQ(shared.result_count(), 1u);
  EXPECT_EQ(stored_value(shared, "after"), 3);
  EXPECT_FALSE(shared.first_error());
  EXPECT_FALSE(before->done());
  EXPECT_TRUE(after->done());
}

TEST(ClientRouting, RestartAloneKeepsSignalsAndWakesWaiters) {
  ClientShared shared("client-0");
  auto done = shared.install_signal("done");
  done->set();
  const auto seq = shared.batch_notify().sequence();
  std::vector<core::Message> batch;
  batch.push_back(restarted());
  route_received_batch(shared, std::move(batch));
  EXPECT_TRUE(done->done());
  EXPECT_GT(shared.batch_notify().sequence(), seq);
  EXPECT_EQ(shared.restart_generation(), 1u);
}

TEST(ClientRouting, AcknowledgementsReachTheirWaitersOnly) {
  ClientShared shared("client-0");
  auto accepted = shared.pending_submissions().register_reply(1);
  auto refused = shared.pending_submissions().register_reply(2);
  auto restart = shared.pending_restarts().register_reply(3);
  std::vector<core::Message> batch;
  batch.push_back(routed_notice(tc::SubmissionIngested{1}));
  batch.push_back(routed_notice(tc::SubmissionFailed{2, {7}, true}));
  batch.push_back(routed_notice(tc::SubmissionFailed{50, {8}, false}));  // nobody waits
  batch.push_back(routed_notice(tc::RestartComplete{3}));
  batch.push_back(routed_notice(tc::RestartComplete{51}));
  route_received_batch(shared, std::move(batch));

  EXPECT_EQ(accepted.recv_for(0ns), SubmissionAck(Unit{}));
  EXPECT_EQ(refused.recv_for(0ns), SubmissionAck(SubmissionRefused{{7}, true}));
  EXPECT_TRUE(restart.recv_for(0ns));
  EXPECT_EQ(shared.result_count(), 0u);
}

// A future let go of, and its key submitted again, while the receive task has
// checked the old run's error but not filed it yet: the new future must not
// take it. The batch's NoWorkers notice, checked between the two, logs a line;
// a hook on that line lets the future go from another thread and gives it time
// to finish, which it can only do if the release does not wait for the filing.
TEST(ClientRouting, AFutureLetGoOfWhileABatchIsFiledLeavesItsOutcomeToItself) {
  ClientShared shared("client-0");
  const core::TaskKey key("a");
  const auto first = shared.install_signal(key);
  std::shared_ptr<CompletionSignal> second;
  std::promise<void> resubmitted;
  std::future<void> resubmission = resubmitted.get_future();
  std::thread python;
  core::LogHook hook;
  hook.on_event = [&](core::LogLevel, std::string_view, std::string_view message) {
    if (python.joinable() || message.find("No worker is left") == std::string_view::npos) return;
    python = std::thread([&] {
      // What dropping the future and submitting its key again do.
      shared.unapplied_releases().release(key, [] {});
      shared.forget_key_of(key, first);
      second = shared.install_signal(key);
      resubmitted.set_value();
    });
    (void)resubmission.wait_for(200ms);
  };
  core::set_thread_log_hook(std::move(hook));
  std::vector<core::Message> batch;
  batch.push_back(erred("a", 1));
  batch.push_back(routed_notice(tc::NoWorkers{1}));
  route_received_batch(shared, std::move(batch));
  core::set_thread_log_hook({});
  ASSERT_TRUE(python.joinable());
  python.join();

  EXPECT_TRUE(first->done());
  EXPECT_FALSE(second->done());
  EXPECT_FALSE(shared.has_result(key));
  // The scheduler's notices for the new submission come after it applied the
  // release.
  std::vector<core::Message> next;
  next.push_back(routed_notice(tc::ReleasesApplied{1}));
  next.push_back(routed_result("a", 2));
  route_received_batch(shared, std::move(next));
  EXPECT_TRUE(second->done());
  EXPECT_EQ(stored_value(shared, "a"), 2);
}

}  // namespace
