// The client's shared state: disconnect reasons and texts, waking waiters,
// cluster restarts, reply tables and the waits on them, time-out checks.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "client/backend.hpp"
#include "client/reply_wait.hpp"
#include "client/shared_state.hpp"
#include "client/timeouts.hpp"
#include "client_messages.hpp"
#include "core/base/error.hpp"

using namespace zelkor;
using namespace zelkor::client;
using namespace std::chrono_literals;
using test::dump_query;

namespace {

// Most tests here build their own ClientShared, drive it directly and check what waiters and
// readers would then see, so nothing carries over from one test to the next. Results go in through
// store_results and come out by scan, by taking or by single lookup, while signals and reply
// channels are what a waiting thread holds meanwhile. Where a wait must be ended from outside, a
// second thread answers it or marks the connection lost, and is joined before the test returns.
// The time-out checks at the end need no shared state. Entries carry a single byte, enough to tell
// which store call a result came from.
ResultEntry value_entry(std::uint8_t byte) { return ResultValue{core::SerializedValue{{byte}, {}, {}, {}}}; }
ResultEntry error_entry(std::uint8_t byte) { return ResultError{{byte}}; }

TEST(ClientDisconnect, FirstReasonKeptAndTextsBuiltFromIt) {
  ClientShared shared("client-0");
  // With no reason recorded the text only gains a full stop; the bracketed part appears once a
  // reason exists.
  EXPECT_EQ(shared.connection_lost_text("Connection to scheduler closed before gather completed"),
            "Connection to scheduler closed before gather completed.");
  shared.record_client_disconnect_reason("scheduler recv ended: channel closed");
  // The later send failure must change neither disconnect_reason() nor the text built from it.
  shared.record_client_disconnect_reason("scheduler send failed: io error: broken pipe");
  EXPECT_EQ(shared.disconnect_reason(), "scheduler recv ended: channel closed");
  EXPECT_EQ(shared.connection_lost_text("Connection to scheduler closed before restart completed"),
            "Connection to scheduler closed before restart completed (scheduler recv ended: channel closed).");
}

TEST(ClientDisconnect, MarkingWakesEveryWaiterAndRecordsNoReason) {
  ClientShared shared("client-0");
  auto a = shared.install_signal("a");
  auto b = shared.install_signal("b");
  const auto seq = shared.batch_notify().sequence();
  // The signal stays set, so it does not matter whether the wait starts before or after the
  // marking. The 20 seconds are only a bound that turns a missed wake into a failure instead of a
  // hang.
  std::thread waiter([&] { EXPECT_TRUE(a->wait_for(std::chrono::seconds(20))); });
  shared.mark_client_disconnected();
  waiter.join();
  EXPECT_FALSE(shared.connected());
  EXPECT_TRUE(b->done());
  EXPECT_GT(shared.batch_notify().sequence(), seq);
  // Marking supplies no reason of its own, so code that has one must record it separately, as the
  // query test below does.
  EXPECT_EQ(shared.disconnect_suffix(), "");
}

TEST(ClientDisconnect, LossMarksOnlyUnfinishedSignalsLost) {
  ClientShared shared("client-0");
  auto finished = shared.install_signal("finished");
  auto pending = shared.install_signal("pending");
  // After the loss done() is true for both signals, so only lost() tells a finished key from one
  // merely woken by the disconnect.
  finished->set();
  shared.mark_client_disconnected();
  EXPECT_TRUE(finished->done());
  EXPECT_FALSE(finished->lost());
  EXPECT_TRUE(pending->done());
  EXPECT_TRUE(pending->lost());
}

TEST(ClientKeyHolders, KeyIsLetGoOnlyByItsLastHolder) {
  ClientShared shared("client-0");
  KeyHolders& holders = shared.key_holders();
  holders.hold("k");
  holders.hold("k");
  // Two holds count 2: this call leaves 1 and returns false, the next leaves 0 and returns true,
  // telling the caller it was the last holder.
  EXPECT_FALSE(holders.let_go("k"));
  EXPECT_EQ(holders.holders("k"), 1u);
  EXPECT_TRUE(holders.let_go("k"));
  EXPECT_EQ(holders.holders("k"), 0u);
  // A key nobody holds any more is released again rather than never.
  EXPECT_TRUE(holders.let_go("k"));
}

TEST(ClientResults, ScanMovesForwardOverValuesAndStopsAtErrorsOrGaps) {
  ClientShared shared("client-0");
  const std::vector<TaskKey> keys = {"a", "b", "c", "d"};
  // The cursor is the index of the first key not passed, and inspected also counts the key the
  // scan stopped at: nothing is stored, so it looks at "a" alone and stays at 0.
  ScanResult empty = shared.scan_results(keys, 0);
  EXPECT_EQ(empty.cursor, 0u);
  EXPECT_EQ(empty.inspected, 1u);
  shared.store_results({{"a", value_entry(1)}, {"b", value_entry(2)}, {"d", value_entry(4)}});
  // "a" and "b" are passed and "c" is missing, giving cursor 2 after three looks. The value of "d"
  // behind the gap is not reached.
  ScanResult gap = shared.scan_results(keys, 0);
  EXPECT_EQ(gap.cursor, 2u);
  EXPECT_EQ(gap.inspected, 3u);
  EXPECT_FALSE(gap.error);
  shared.store_results({{"c", error_entry(9)}});
  // Resuming at 2 looks at "c" only. An error hands back its bytes and leaves the cursor on its
  // key, so a later scan from there sees that key again.
  ScanResult erred = shared.scan_results(keys, gap.cursor);
  EXPECT_EQ(erred.cursor, 2u);
  EXPECT_EQ(erred.inspected, 1u);
  EXPECT_EQ(erred.error, core::Bytes{9});
  shared.store_results({{"c", value_entry(3)}});
  // With a value in place of the error, the same cursor passes "c" and "d" and ends at 4, the
  // number of keys, which means every key has a value.
  ScanResult all = shared.scan_results(keys, gap.cursor);
  EXPECT_EQ(all.cursor, 4u);
  EXPECT_EQ(all.inspected, 2u);
}

// The byte an entry was made from; errors are told apart by 100 added.
int byte_of(const std::optional<ResultEntry>& entry) {
  // Neither a byte nor 100 plus a byte can be -1, so an absent entry is never mistaken for a
  // stored one.
  if (!entry) return -1;
  if (const auto* error = std::get_if<ResultError>(&*entry)) return 100 + error->exception.at(0);
  return std::get<ResultValue>(*entry).value.header.at(0);
}

TEST(ClientResults, TakenEntriesLeaveTheTableAndGoBackOnlyWhereNoneArrivedSince) {
  ClientShared shared("client-0");
  shared.store_results({{"a", value_entry(1)}, {"b", error_entry(2)}, {"c", value_entry(3)}});
  // A repeated key is taken at its first place; a missing key gets nothing.
  std::vector<std::optional<ResultEntry>> taken = shared.take_results({"a", "b", "a", "x"});
  // There is one slot for each key asked for, in the same order, so restore_results can pair the
  // vector with the same key list again.
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(byte_of(taken[0]), 1);
  EXPECT_EQ(byte_of(taken[1]), 102);
  EXPECT_EQ(byte_of(taken[2]), -1);
  EXPECT_EQ(byte_of(taken[3]), -1);
  EXPECT_EQ(shared.result_count(), 1u);
  EXPECT_FALSE(shared.has_result("a"));
  // A new value for "b" arrives while its old error is out of the table; putting the old entry
  // back must not overwrite it.
  shared.store_results({{"b", value_entry(7)}});
  // The empty slots of the second "a" and of "x" add nothing. "a" returns, "b" keeps 7 and "c" was
  // never taken, which makes three entries.
  shared.restore_results({"a", "b", "a", "x"}, std::move(taken));
  EXPECT_EQ(byte_of(shared.result("a")), 1);
  EXPECT_EQ(byte_of(shared.result("b")), 7);
  EXPECT_EQ(shared.result_count(), 3u);
}

TEST(ClientSignals, ReplacedSignalStaysWithItsHolder) {
  ClientShared shared("client-0");
  auto first = shared.install_signal("k");
  auto second = shared.install_signal("k");
  // Only the signal now installed under "k" is set, and a key without a signal is passed over.
  // Whoever still holds the replaced signal is not told of the newer run's result.
  shared.set_signals({"k", "unknown"});
  EXPECT_FALSE(first->done());
  EXPECT_TRUE(second->done());
  EXPECT_EQ(shared.signal("k"), second);
}

TEST(ClientRestart, ClearsResultsAndFirstErrorKeepsSignals) {
  ClientShared shared("client-0");
  auto done = shared.install_signal("a");
  auto waiting = shared.install_signal("b");
  done->set();
  shared.store_results({{"a", value_entry(1)}, {"c", error_entry(2)}});
  shared.note_first_error("c", {2});
  const auto seq = shared.batch_notify().sequence();
  // Results and the first error go, but signals keep their state: setting "b" here would announce
  // a result that never came. The batch sequence still moves, so waiters on it wake and can look
  // again.
  shared.note_cluster_restart();
  EXPECT_EQ(shared.result_count(), 0u);
  EXPECT_FALSE(shared.first_error());
  EXPECT_EQ(shared.restart_generation(), 1u);
  EXPECT_GT(shared.batch_notify().sequence(), seq);
  EXPECT_TRUE(done->done());
  EXPECT_FALSE(waiting->done());
}

TEST(ClientResults, LaterEntryReplacesAndFirstErrorStays) {
  ClientShared shared("client-0");
  // Entries of one call apply in order, so error 2 replaces value 1 under "a". The next call adds
  // "b" without touching "a".
  shared.store_results({{"a", value_entry(1)}, {"a", error_entry(2)}});
  shared.store_results({{"b", value_entry(3)}});
  EXPECT_EQ(std::get<ResultError>(*shared.result("a")).exception, core::Bytes{2});
  shared.note_first_error("a", {2});
  shared.note_first_error("b", {9});
  EXPECT_EQ(shared.first_error(), (FirstError{"a", {2}}));
  shared.forget_keys({"a"});
  EXPECT_FALSE(shared.has_result("a"));
  EXPECT_TRUE(shared.has_result("b"));
}

TEST(ClientResults, ALastFutureForgetsItsKeyOnlyWhileItsSignalIsTheKeys) {
  ClientShared shared("client-0");
  auto old_signal = shared.install_signal("a");
  shared.store_results({{"a", value_entry(1)}, {"b", value_entry(2)}});
  // old_signal is still the one installed for "a", so the result and the signal both go.
  shared.forget_key_of("a", old_signal);
  EXPECT_FALSE(shared.has_result("a"));
  EXPECT_EQ(shared.signal("a"), nullptr);
  EXPECT_TRUE(shared.has_result("b"));
  // A later submission of the key installed a signal of its own: its result
  // stays, whatever an older future of the key does at its end.
  auto newer = shared.install_signal("a");
  shared.store_results({{"a", value_entry(3)}});
  shared.forget_key_of("a", old_signal);
  EXPECT_TRUE(shared.has_result("a"));
  EXPECT_EQ(shared.signal("a"), newer);
}

TEST(ClientPending, RepliesReachOnlyRegisteredWaiters) {
  PendingTable<Unit> table;
  EXPECT_FALSE(table.answer(7, Unit{}));  // nobody waits
  auto first = table.register_reply(1);
  auto second = table.register_reply(1);  // drops the first sender
  EXPECT_TRUE(first.closed());
  EXPECT_TRUE(table.answer(1, Unit{}));
  // Answering takes the entry out, so an id is answered at most once for each registration.
  EXPECT_FALSE(table.contains(1));
  // A zero wait shows that the reply was already in the channel when answer returned.
  EXPECT_TRUE(second.recv_for(0ns));
  {
    // The receiver is destroyed while its id is still registered, so answer has to notice that
    // nobody can take the reply.
    auto gone = table.register_reply(2);
  }
  EXPECT_FALSE(table.answer(2, Unit{}));  // the waiter has gone
}

TEST(ClientReplyWait, EndsOnReplyClosedChannelDisconnectOrDeadline) {
  ClientShared shared("client-0");
  auto& table = shared.pending_restarts();

  auto answered = table.register_reply(1);
  // The reply is sent before anyone waits; it stays in the channel and the wait below picks it up.
  table.answer(1, Unit{});
  EXPECT_TRUE(wait_for_reply(answered, shared));

  auto closed = table.register_reply(2);
  // Removing the entry drops its sender, which the wait reports as a closed channel, distinct from
  // a disconnect because the connection is still up.
  table.remove(2);
  EXPECT_EQ(wait_for_reply(closed, shared).error(), ReplyWaitEnd::ChannelClosed);

  auto late = table.register_reply(3);
  // The deadline has already been reached when the wait begins, so no sleep is needed.
  EXPECT_EQ(wait_for_reply(late, shared, std::chrono::steady_clock::now()).error(), ReplyWaitEnd::TimedOut);

  // A wait with no time limit ends once the connection is gone.
  auto forever = table.register_reply(4);
  // This case comes last because the disconnect applies to the whole shared state and would affect
  // the waits above.
  std::thread loss([&] {
    std::this_thread::sleep_for(20ms);
    shared.mark_client_disconnected();
  });
  EXPECT_EQ(wait_for_reply(forever, shared).error(), ReplyWaitEnd::Disconnected);
  loss.join();
}

TEST(ClientQuery, AnsweredFailedOrCutOffByTheConnection) {
  auto [backend, outgoing] = ClientBackend::make();
  ClientShared shared("client-0");

  // A stand-in for the receive task answers whatever query arrives.
  std::thread answerer([&] {
    auto m = outgoing.recv_blocking();
    ASSERT_TRUE(m);
    // The id is read from the message itself. The answer finds a waiter only if query_scheduler
    // registers the id before it sends the query.
    auto id = std::get<core::to_scheduler::QueryDumpState>(std::get<core::ToScheduler>(*m).msg).query_id;
    shared.pending_queries().answer(id, core::SchedulerQueryResponse(core::query_response::DumpState{id, "dump"}));
  });
  // The call blocks this thread until the reply comes, which is why the answer has to come from
  // another one.
  auto reply = query_scheduler(shared, backend, dump_query);
  answerer.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<core::query_response::DumpState>(*reply).dump, "dump");

  // The connection goes while the query waits: the wait ends with the loss.
  std::uint64_t lost_id = 0;
  std::thread loss([&] {
    // Taking the query off the queue first makes sure it was sent before the connection goes.
    auto m = outgoing.recv_blocking();
    lost_id = std::get<core::to_scheduler::QueryDumpState>(std::get<core::ToScheduler>(*m).msg).query_id;
    // The reason goes in before the marking, because the marking wakes the query, which may build
    // its error text at once.
    shared.record_client_disconnect_reason("scheduler recv ended: channel closed");
    shared.mark_client_disconnected();
  });
  auto lost = query_scheduler(shared, backend, dump_query);
  // The join also makes the thread's write to lost_id visible to the check below.
  loss.join();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, core::ErrorCode::kConnectionLost);
  EXPECT_EQ(lost.error().message,
            "Connection to scheduler closed before query completed (scheduler recv ended: channel closed).");
  // A query that fails must take its own entry out, or the table would keep an id nobody waits
  // for.
  EXPECT_FALSE(shared.pending_queries().contains(lost_id));

  // A query after the loss fails at once, queueing nothing.
  outgoing = {};
  // No thread answers any more, so the call must return by itself, and with the reason recorded at
  // the loss.
  auto refused = query_scheduler(shared, backend, dump_query);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, core::ErrorCode::kConnectionLost);
  EXPECT_EQ(refused.error().message,
            "Connection to scheduler closed before query completed (scheduler recv ended: channel closed).");
}

struct TimeoutCase {
  double seconds;
  bool accepted;
};

class Timeouts : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(Timeouts, CheckedBeforeAnyClock) {
  // The name passed in opens the error text, so a caller can see which argument was refused.
  auto got = timeout_duration("connect_timeout", GetParam().seconds);
  EXPECT_EQ(got.has_value(), GetParam().accepted);
  if (!got) {
    EXPECT_EQ(got.error().code, core::ErrorCode::kInvalidArgument);
    EXPECT_TRUE(got.error().message.starts_with(
        "connect_timeout must be a finite number of seconds from 0 to 1000000000, got "))
        << got.error().message;
  }
}

// Both ends of the range are accepted, and -0.001 and 1e9 + 1 fall just outside. NaN needs its own
// row because it compares false with every bound, so a test for "below 0 or above the limit" alone
// would let it through.
INSTANTIATE_TEST_SUITE_P(Client, Timeouts,
                         ::testing::Values(TimeoutCase{0.0, true}, TimeoutCase{0.5, true}, TimeoutCase{1e9, true},
                                           TimeoutCase{-0.001, false}, TimeoutCase{1e9 + 1, false},
                                           TimeoutCase{1e300, false},
                                           TimeoutCase{std::numeric_limits<double>::infinity(), false},
                                           TimeoutCase{-std::numeric_limits<double>::infinity(), false},
                                           TimeoutCase{std::nan(""), false}));

TEST(ClientTimeouts, DurationIsExact) {
  // 0.25 has an exact binary form, so the result can be compared for equality.
  EXPECT_EQ(*timeout_duration("t", 0.25), 250ms);
  EXPECT_EQ(*timeout_duration("t", 1e9), std::chrono::seconds(1'000'000'000));
  EXPECT_EQ(timeout_duration("t", -1).error().message, "t must be a finite number of seconds from 0 to 1000000000, got -1");
}

TEST(ClientTimeouts, SecondsTextIsShortestPlainDecimal) {
  // Whole numbers get no decimal point, and 1e-7 and 1e20 are written out without an exponent. One
  // third stops at the sixteen digits needed to read back the same double.
  const std::vector<std::pair<double, std::string>> cases = {
      {5.0, "5"}, {0.25, "0.25"}, {0.5, "0.5"}, {30.0, "30"}, {2.5, "2.5"}, {0.1, "0.1"},
      {1e-7, "0.0000001"}, {1e20, "100000000000000000000"}, {0.0, "0"}, {1.0 / 3, "0.3333333333333333"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(seconds_text(value), text) << value;
}

}  // namespace
