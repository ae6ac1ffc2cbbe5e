#pragma once
// A worker runtime under test against a fake scheduler on the in-process
// transport: the scheduler's end of the connection, a bounded wait, and
// running a Worker on the test's loop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_test_support.hpp"
#include "comm/channel.hpp"
#include "runtime/event_loop.hpp"
#include "worker/worker.hpp"

namespace zelkor::worker::test_support {

// The scheduler's end of one worker connection.
struct FakeScheduler {
  std::shared_ptr<comm::ChannelTransport> transport = std::make_shared<comm::ChannelTransport>();
  std::unique_ptr<comm::Listener> listener;
  std::shared_ptr<comm::Comm> worker_side;
  std::unique_ptr<comm::Comm> scheduler_side;

  runtime::Async<void> connect() {
    auto listen = transport->listen("inproc://scheduler");
    listener = std::move(*co_await std::move(listen));
    auto connect = transport->connect("inproc://scheduler");
    worker_side = std::shared_ptr<comm::Comm>(std::move(*co_await std::move(connect)));
    scheduler_side = std::move(*co_await listener->accept());
  }

  // The same connection over TCP, where every message crosses as bytes and
  // the worker decodes what it is sent. Peers still use `transport`.
  runtime::Async<void> connect_over(comm::Transport& tcp) {
    auto listen = tcp.listen("127.0.0.1:0");
    std::unique_ptr<comm::Listener> bound = std::move(*co_await std::move(listen));
    auto connect = tcp.connect(std::string(bound->address()));
    worker_side = std::shared_ptr<comm::Comm>(std::move(*co_await std::move(connect)));
    scheduler_side = std::move(*co_await bound->accept());
  }

  // Heartbeats the worker sent, counted and kept out of next().
  std::vector<core::to_scheduler::Heartbeat> heartbeats;

  // The next message from the worker other than a heartbeat, unwrapped;
  // nothing once the connection has ended or on anything but a
  // scheduler-bound message.
  runtime::Async<std::optional<core::SchedulerMessage>> next() {
    for (;;) {
      auto m = co_await scheduler_side->recv();
      if (!m) co_return std::nullopt;
      auto* to = std::get_if<core::ToScheduler>(&*m);
      if (!to) co_return std::nullopt;
      if (auto* hb = std::get_if<core::to_scheduler::Heartbeat>(&to->msg)) {
        heartbeats.push_back(std::move(*hb));
        continue;
      }
      co_return std::move(to->msg);
    }
  }

  // The next message, which must be an M.
  template <class M>
  runtime::Async<std::optional<M>> expect() {
    auto m = co_await next();
    if (!m) {
      ADD_FAILURE() << "the connection ended";
      co_return std::nullopt;
    }
    auto* as = std::get_if<M>(&*m);
    if (!as) {
      ADD_FAILURE() << "message of kind " << m->index() << " instead";
      co_return std::nullopt;
    }
    co_return std::move(*as);
  }

  // The next message, which must be a RegisterWorker.
  runtime::Async<std::optional<core::to_scheduler::RegisterWorker>> registration() {
    auto m = co_await next();
    if (!m) co_return std::nullopt;
    auto* reg = std::get_if<core::to_scheduler::RegisterWorker>(&*m);
    if (!reg) co_return std::nullopt;
    co_return std::move(*reg);
  }

  runtime::Async<void> send(const std::shared_ptr<Worker>& w, core::WorkerMessage message) {
    core::Message m(core::ToWorker{w->address(), std::move(message)});
    auto send = scheduler_side->send(std::move(m));
    co_await std::move(send);
  }

  runtime::Async<void> close_worker(const std::shared_ptr<Worker>& w) {
    auto close = send(w, core::to_worker::Close{"bye"});
    co_await std::move(close);
  }
};

// Runs the worker on the loop; the outcome lands in `out`.
inline runtime::Async<void> run_worker(std::shared_ptr<Worker> w, std::optional<core::Result<void>>& out) {
  out = co_await w->run();
}

inline runtime::Async<void> until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + test::kDeadline;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }
}

// A worker of this scheduler, its peer listener on the scheduler's
// transport unless `peers` is given.
inline runtime::Async<std::shared_ptr<Worker>> make_worker(FakeScheduler& s, WorkerConfig config,
                                                           std::shared_ptr<comm::Transport> peers = nullptr,
                                                           std::shared_ptr<comm::Comm> scheduler = nullptr) {
  if (!peers) peers = s.transport;
  if (!scheduler) scheduler = s.worker_side;
  if (config.listen_address.empty()) config.listen_address = s.transport->new_address();
  auto make = Worker::make(std::move(config), std::move(scheduler), std::move(peers));
  auto w = co_await std::move(make);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message);
  co_return w ? *w : nullptr;
}

}  // namespace zelkor::worker::test_support
