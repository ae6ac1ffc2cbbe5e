// Clients against the real scheduler server over the in-process transport:
// registration, merged submissions, state queries and a restart whose
// notice reaches the other client.

#include <gtest/gtest.h>

#include <algorithm>

#include "async_test_support.hpp"
#include "client/client.hpp"
#include "client/process_ids.hpp"
#include "client/reply_wait.hpp"
#include "client_messages.hpp"
#include "client_scheduler_support.hpp"
#include "comm/channel.hpp"
#include "scheduler/server/scheduler.hpp"
#include "scheduler_server_support.hpp"

using namespace zelkor;
using namespace zelkor::client;
using runtime::Async;
using test::Background;
using test::connect_client;
using test::wait_until;

namespace {

core::SchedulerMessage state_query(std::uint64_t id) {
  return core::to_scheduler::QuerySchedulerState{id, {}, true, false};
}

TEST(ClientWithScheduler, SubmitsQueriesAndRestarts) {
  test::run_with_channel_scheduler([](test::ChannelScheduler& s) -> Async<void> {
    auto a = connect_client(s.transport, s.address);
    auto b = connect_client(s.transport, s.address);
    CO_ASSERT_TRUE(a && b);

    // Two small updates, merged or not on the way, then a query behind them.
    const auto id = a->client_id().str();
    EXPECT_TRUE(a->backend().send(test::graph_update(id, 2, 2, std::nullopt, 0)));
    EXPECT_TRUE(a->backend().send(test::graph_update(id, 2, 2, std::nullopt, 2)));
    auto shared = a->shared();
    auto backend = a->backend();
    {
      Background<core::Result<core::SchedulerQueryResponse>> query(
          [shared, backend] { return query_scheduler(*shared, backend, state_query); });
      co_await wait_until([&] { return query.done.load(); });
      CO_ASSERT_TRUE(*query.result);
      const auto& info = std::get<core::query_response::SchedulerState>(**query.result).state;
      std::vector<std::string> keys;
      for (const auto& t : info.tasks) keys.push_back(t.key.str());
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(keys, (std::vector<std::string>{"t-0", "t-1", "t-2", "t-3"}));
    }

    // A restart asked by one client is announced to the other.
    {
      const std::uint64_t request = next_restart_id();
      auto reply = shared->pending_restarts().register_reply(request);
      EXPECT_TRUE(backend.send(core::to_scheduler::Restart{a->client_id(), request}));
      Background<std::expected<Unit, ReplyWaitEnd>> restart([&reply, shared] {
        return wait_for_reply(reply, *shared, std::chrono::steady_clock::now() + std::chrono::seconds(20));
      });
      co_await wait_until([&] { return restart.done.load(); });
      EXPECT_TRUE(*restart.result);
      auto other = b->shared();
      co_await wait_until([&] { return other->restart_generation() == 1; });
    }

    a->close();
    b->close();
  });
}

// Two clients under one id: the scheduler refuses the second and tells it
// why, instead of handing it the first one's connection entry (and with it
// the results meant for the first).
TEST(ClientWithScheduler, ASecondClientUnderAConnectedIdIsRefused) {
  test::run_with_channel_scheduler([](test::ChannelScheduler& s) -> Async<void> {
    auto connect_as = [&](std::uint64_t number) {
      ClientConfig config;
      config.client_number = number;
      config.scheduler_address = s.address;
      config.transport = s.transport;
      return Client::start(std::move(config));
    };
    const std::uint64_t number = next_client_number();
    auto first = connect_as(number);
    CO_ASSERT_TRUE(first);
    auto a = std::move(*first);
    co_await wait_until([&] { return s.sched().connections()->connection(a->client_id()) != nullptr; });
    const auto held = s.sched().connections()->connection(a->client_id());

    auto second = connect_as(number);
    CO_ASSERT_TRUE(second);
    auto b = std::move(*second);
    auto lost = b->shared();
    co_await wait_until([&] { return !lost->connected(); });
    EXPECT_EQ(lost->connection_lost_text("lost"),
              "lost (registration refused: a client with id \"client-" + std::to_string(number) +
                  "\" is already connected).");
    EXPECT_EQ(s.sched().connections()->connection(a->client_id()), held);

    // The first client is still served.
    auto shared = a->shared();
    auto backend = a->backend();
    EXPECT_TRUE(backend.send(test::graph_update(a->client_id().str(), 1, 1, std::nullopt, 0)));
    Background<core::Result<core::SchedulerQueryResponse>> query(
        [shared, backend] { return query_scheduler(*shared, backend, state_query); });
    co_await wait_until([&] { return query.done.load(); });
    CO_ASSERT_TRUE(*query.result);
    const auto& info = std::get<core::query_response::SchedulerState>(**query.result).state;
    EXPECT_EQ(info.tasks.size(), 1u);
    EXPECT_TRUE(shared->connected());

    a->close();
    b->close();
  });
}

}  // namespace
