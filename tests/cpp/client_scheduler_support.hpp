#pragma once
// Clients of a real scheduler server in tests: a test body run beside a
// bound server, connecting a client, and running a client's blocking call on
// a thread of its own while the scheduler's loop (the test's) keeps turning.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "async_test_support.hpp"
#include "client/client.hpp"
#include "client/process_ids.hpp"
#include "comm/channel.hpp"
#include "comm/comm.hpp"
#include "runtime/async.hpp"
#include "scheduler/server/scheduler.hpp"
#include "scheduler_server_support.hpp"

namespace zelkor::test {

// A real scheduler server on an in-process transport, on the test's loop.
struct ChannelScheduler {
  std::shared_ptr<comm::ChannelTransport> transport;
  std::unique_ptr<scheduler::Scheduler> server;
  std::string address;

  scheduler::Scheduler& sched() const { return *server; }
};

inline runtime::Async<comm::CommResult<ChannelScheduler>> bind_channel_scheduler() {
  ChannelScheduler out;
  out.transport = std::make_shared<comm::ChannelTransport>();
  auto bind = scheduler::Scheduler::bind_with_expander(out.transport, out.transport->new_address(), nullptr,
                                                       server_settings());
  auto bound = co_await std::move(bind);
  if (!bound) co_return comm::comm_fail(bound.error());
  out.server = std::move(*bound);
  out.address = std::string(out.server->address().view());
  co_return out;
}

// Runs `body(ChannelScheduler&)` (a coroutine) on a bounded test loop with a
// freshly bound server, and shuts the server down once the body has ended,
// also when one of its assertions ended it early.
template <class Body>
void run_with_channel_scheduler(Body body) {
  run_bounded([](Body body) -> runtime::Async<void> {
    auto bind = bind_channel_scheduler();
    auto bound = co_await std::move(bind);
    CO_ASSERT_TRUE(bound);
    // Built apart from the co_await: g++ 12 destroys a temporary there twice.
    auto run = body(*bound);
    co_await std::move(run);
    bound->server->shutdown();
  }(std::move(body)));
}

inline std::unique_ptr<client::Client> connect_client(std::shared_ptr<comm::Transport> transport,
                                                      std::string address) {
  client::ClientConfig config;
  config.client_number = client::next_client_number();
  config.scheduler_address = std::move(address);
  config.transport = std::move(transport);
  auto connected = client::Client::connect(std::move(config));
  EXPECT_TRUE(connected) << connected.error().message;
  return connected ? std::move(*connected) : nullptr;
}

// `result` is set when the call returns; `done` tells when.
template <class T>
struct Background {
  std::optional<T> result;
  std::atomic<bool> done{false};
  std::thread thread;
  template <class Fn>
  explicit Background(Fn fn) : thread([this, fn] {
    result.emplace(fn());
    done = true;
  }) {}
  ~Background() { thread.join(); }
};

}  // namespace zelkor::test
