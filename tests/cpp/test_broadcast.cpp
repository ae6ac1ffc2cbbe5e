// The broadcast channel: every receiver sees every value sent after it
// subscribed, a receiver that falls behind the ring learns how many values
// it missed, and the stream ends once the senders are gone.

#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include "async_test_support.hpp"
#include "runtime/broadcast.hpp"

namespace zelkor::runtime {
namespace {

using Item = BroadcastItem<int>;

// Gives nullopt for an empty ring, but also for a lag report or the end of the stream. Tests that
// must tell these apart look into the variant themselves.
std::optional<int> value_of(const std::optional<Item>& item) {
  if (!item) return std::nullopt;
  if (auto* v = std::get_if<std::shared_ptr<const int>>(&*item)) return **v;
  return std::nullopt;
}

void send(const BroadcastSender<int>& tx, int v) { tx.send(std::make_shared<const int>(v)); }

TEST(BroadcastTest, ReceiversSeeEverythingSentAfterTheySubscribed) {
  auto tx = broadcast<int>(8);
  send(tx, 0);  // nobody listens: dropped
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto early = tx.subscribe();
  send(tx, 1);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  send(tx, 2);
  EXPECT_EQ(value_of(early.try_recv()), 1);
  EXPECT_EQ(value_of(early.try_recv()), 2);
  EXPECT_FALSE(early.try_recv().has_value());
  EXPECT_EQ(value_of(late.try_recv()), 2);
  late.reset();
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(BroadcastTest, ASlowReceiverSkipsTheOverwrittenValues) {
  auto tx = broadcast<int>(4);
  auto rx = tx.subscribe();
  // Seven values go into a ring of four: 0, 1 and 2 are overwritten and 3 to 6 remain. The
  // receiver first gets a report of 7 - 4 = 3 missed values, then the four that are left.
  for (int i = 0; i < 7; ++i) send(tx, i);
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  auto* lagged = std::get_if<Lagged>(&*first);
  ASSERT_NE(lagged, nullptr);
  EXPECT_EQ(lagged->missed, 3u);
  for (int expected = 3; expected < 7; ++expected) EXPECT_EQ(value_of(rx.try_recv()), expected);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(BroadcastTest, EndsAfterTheLastSenderOnceDrained) {
  auto tx = broadcast<int>(4);
  auto rx = tx.subscribe();
  send(tx, 1);
  // The copy counts as a sender of its own, so resetting tx does not end the stream and 2 is still
  // delivered.
  auto copy = tx;
  tx.reset();
  send(copy, 2);
  copy.reset();
  EXPECT_EQ(value_of(rx.try_recv()), 1);
  EXPECT_EQ(value_of(rx.try_recv()), 2);
  // The end is an item in itself, unlike an empty ring, for which try_recv returns nullopt.
  auto end = rx.try_recv();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(*end));
}

TEST(BroadcastTest, AWaitingReceiverWakesForAnotherThreadsSendAndForTheEnd) {
  auto tx = broadcast<int>(4);
  auto rx = tx.subscribe();
  // The thread owns a copy of the sender. Since the test drops its own below, the reset in the
  // thread is the last one and ends the stream.
  std::thread sender([tx]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    send(tx, 5);
    tx.reset();
  });
  tx.reset();
  test::run_bounded([](BroadcastReceiver<int>& rx) -> Async<void> {
    auto item = co_await rx.recv();
    EXPECT_EQ(value_of(item), 5);
    auto end = co_await rx.recv();
    EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(end));
  }(rx));
  sender.join();
}

}  // namespace
}  // namespace zelkor::runtime
