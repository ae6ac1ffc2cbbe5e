// A client's cluster-wide requests against the real scheduler server over
// the in-process transport, with two stand-in workers: the dump texts, the
// structured report, the scatter existence check and closing a worker.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "async_test_support.hpp"
#include "client/cluster_control.hpp"
#include "client/scatter.hpp"
#include "client/state_queries.hpp"
#include "client_messages.hpp"
#include "client_scheduler_support.hpp"
#include "comm/channel.hpp"
#include "core/scheduler/state_view.hpp"
#include "scheduler/server/scheduler.hpp"
#include "scheduler_server_support.hpp"

using namespace zelkor;
using namespace zelkor::client;
using runtime::Async;
using test::Background;
using test::wait_until;

namespace {

namespace tw = core::to_worker;

// Runs `fn` on a thread while the loop turns; its result. Callers build
// the awaitable apart from the co_await: g++ 12 destroys a temporary there
// twice, which would drop the captured handles twice.
template <class Fn>
Async<decltype(std::declval<Fn>()())> off_loop(Fn fn) {
  Background<decltype(fn())> call(std::move(fn));
  co_await wait_until([&] { return call.done.load(); });
  co_return std::move(*call.result);
}

// Reads what the scheduler sends a stand-in worker until a Close comes.
Async<std::optional<std::string>> close_reason(comm::Comm& worker) {
  for (;;) {
    auto m = co_await worker.recv();
    if (!m) co_return std::nullopt;
    if (const auto* to = std::get_if<core::ToWorker>(&*m))
      if (const auto* close = std::get_if<tw::Close>(&to->msg)) co_return close->reason;
  }
}

TEST(ClientOpsWithScheduler, DumpReportScatterCheckAndCloseWorker) {
  test::run_with_channel_scheduler([](test::ChannelScheduler& s) -> Async<void> {
    auto client = test::connect_client(s.transport, s.address);
    CO_ASSERT_TRUE(client);
    auto shared = client->shared();
    auto backend = client->backend();
    auto dump = [shared, backend] { return dump_scheduler_state(*shared, backend); };

    auto empty_call = off_loop(dump);
    auto empty = co_await std::move(empty_call);
    CO_ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "=== Scheduler State ===\nWorkers: 0  Clients: 1  Tasks: 0\n");

    // Two workers, registered out of address order.
    std::unique_ptr<comm::Comm> workers[2];
    const char* names[2] = {"w-b", "w-a"};
    for (int i = 0; i < 2; ++i) {
      auto connect = s.transport->connect(s.address);
      auto comm = co_await std::move(connect);
      CO_ASSERT_TRUE(comm);
      workers[i] = std::move(*comm);
      auto sent = workers[i]->send(test::register_worker(names[i]));
      CO_ASSERT_TRUE(co_await std::move(sent));
    }
    co_await wait_until([&] { return core::scheduler::SchedulerStateView(*s.sched().parts().state).workers().size() == 2; });
    auto listed_call = off_loop(dump);
    auto listed = co_await std::move(listed_call);
    CO_ASSERT_TRUE(listed);
    EXPECT_EQ(*listed,
              "=== Scheduler State ===\nWorkers: 2  Clients: 1  Tasks: 0\n\n--- Workers ---\n"
              "w-a: processing=0 has=0\nw-b: processing=0 has=0\n");

    // The report lists workers in registration order, tasks as asked.
    EXPECT_TRUE(backend.send(test::graph_update(client->client_id().str(), 2, 2)));
    auto report_call = off_loop([shared, backend] {
      return query_scheduler_state(*shared, backend, {"nope", "t-1", "t-0"}, true);
    });
    auto report = co_await std::move(report_call);
    CO_ASSERT_TRUE(report);
    CO_ASSERT_EQ(report->tasks.size(), 2u);
    EXPECT_EQ(report->tasks[0].key, "t-1");
    EXPECT_EQ(report->tasks[1].key, "t-0");
    CO_ASSERT_EQ(report->workers.size(), 2u);
    EXPECT_EQ(report->workers[0].address, "w-b");
    EXPECT_EQ(report->workers[1].address, "w-a");
    EXPECT_EQ(report->n_workers, 2u);
    EXPECT_EQ(report->total_threads, 2u);

    auto refused_call = off_loop([shared, backend] {
      return check_scatter_keys(*shared, backend, {"fresh", "t-1"});
    });
    auto refused = co_await std::move(refused_call);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message, "Cannot scatter to existing keys: [\"t-1\"]");
    auto fresh_call = off_loop([shared, backend] { return check_scatter_keys(*shared, backend, {"fresh"}); });
    auto fresh = co_await std::move(fresh_call);
    EXPECT_TRUE(fresh);

    // Closing a worker reaches it; once it has gone the count drops. An
    // unknown address is accepted and changes nothing.
    EXPECT_TRUE(request_close_worker(*shared, backend, "w-unknown", "nobody"));
    EXPECT_TRUE(request_close_worker(*shared, backend, "w-b", "not needed"));
    auto closing = close_reason(*workers[0]);
    auto reason = co_await std::move(closing);
    EXPECT_EQ(reason, "not needed");
    workers[0]->close();
    workers[0].reset();
    auto size = [shared, backend] { return query_cluster_size(*shared, backend); };
    co_await wait_until([&] { return core::scheduler::SchedulerStateView(*s.sched().parts().state).workers().size() == 1; });
    auto smaller_call = off_loop(size);
    auto smaller = co_await std::move(smaller_call);
    CO_ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->n_workers, 1u);

    client->close();
  });
}

}  // namespace
