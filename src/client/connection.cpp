/*
 * Runs a client's connection from first connect to teardown. run_connection_thread drives
 * connection_main on an event loop; that coroutine connects, registers, publishes the startup
 * outcome and then spawns the long-running tasks. Those tasks share the connection and the client
 * state, and report their end through one stop queue, whose first entry makes connection_main
 * finish. The outcome must be final and the client marked disconnected by the time the thread
 * ends, whatever went wrong.
 */
#include "client/connection.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "client/outgoing_batch.hpp"
#include "client/receive_routing.hpp"
#include "client/timeouts.hpp"
#include "core/observe/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/race.hpp"

namespace zelkor::client {

void StartupOutcome::finish(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    // The first result wins. run_connection_thread relies on this when it calls fail
    // unconditionally at its end, which changes nothing after a success.
    if (final_) return;
    final_ = true;
    error_ = std::move(error);
  }
  became_final_.notify_all();
  // Called after the lock is released, so the callback can call error() or is_final() without
  // deadlocking on mutex_.
  if (on_final_) on_final_();
}

bool StartupOutcome::is_final() const {
  std::lock_guard lock(mutex_);
  return final_;
}

std::optional<std::string> StartupOutcome::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::optional<std::string> StartupOutcome::wait() const {
  std::unique_lock lock(mutex_);
  // The predicate covers an outcome that was final before the wait began, as well as spurious
  // wake-ups.
  became_final_.wait(lock, [this] { return final_; });
  return error_;
}

namespace {

namespace asio = boost::asio;
using runtime::Async;
using ConnectResult = comm::CommResult<std::unique_ptr<comm::Comm>>;

constexpr const char* kLogTarget = "zelkor::client";
constexpr const char* kTopicTarget = "client";

enum class StopCause { ReceiveEnded, SendEnded, Shutdown };

// Takes its arguments by value because it runs as a separate task and can outlive connect_within
// after a time-out.
Async<void> connect_into(std::shared_ptr<comm::Transport> transport, std::string address,
                         runtime::OneshotSender<ConnectResult> out) {
  out.send(co_await transport->connect(std::move(address)));
}

Async<void> receive_into(runtime::OneshotReceiver<ConnectResult>& attempt, std::optional<ConnectResult>& got) {
  if (auto result = co_await attempt.recv()) got.emplace(std::move(*result));
}

// The connection, or its error; nothing when the time-out passed first. The
// attempt runs as a task of its own, so a transport that ignores
// cancellation cannot hold up the time-out; a connection it makes later is
// dropped.
Async<std::optional<ConnectResult>> connect_within(std::shared_ptr<comm::Transport> transport, std::string address,
                                                   std::chrono::nanoseconds timeout) {
  auto attempt = runtime::oneshot<ConnectResult>();
  runtime::spawn(co_await asio::this_coro::executor,
                 connect_into(std::move(transport), std::move(address), std::move(attempt.first)));
  std::optional<ConnectResult> got;
  std::vector<Async<void>> contenders;
  contenders.push_back(receive_into(attempt.second, got));
  contenders.push_back(runtime::sleep_for(timeout));
  // The index follows the order of the pushes above: 0 is the connection attempt, 1 the timer.
  const std::size_t first = co_await runtime::race(std::move(contenders));
  // The attempt ended but delivered nothing. It is turned into an I/O error here, since an empty
  // return would be read by the caller as a time-out.
  if (first == 0 && !got) got.emplace(comm::comm_fail(comm::CommError::io("connection attempt ended without a result")));
  co_return got;
}

Async<void> receive_task(std::shared_ptr<comm::Comm> comm, std::shared_ptr<ClientShared> shared,
                         runtime::Sender<StopCause> stop) {
  for (;;) {
    auto batch = co_await comm->recv_batch(kReceiveBatchSize);
    if (!batch) {
      ZLOG_WARN(kTopicTarget, "recv_batch from scheduler ended: {}", batch.error().debug_text());
      // The reason is recorded before the client is marked disconnected, so a waiter woken by the
      // mark can already find it.
      shared->record_client_disconnect_reason("scheduler recv ended: " + batch.error().to_text());
      shared->mark_client_disconnected();
      stop.send_now(StopCause::ReceiveEnded);
      co_return;
    }
    route_received_batch(*shared, std::move(*batch));
  }
}

Async<void> send_task(std::shared_ptr<comm::Comm> comm, std::shared_ptr<ClientShared> shared,
                      runtime::Receiver<core::Message> queue, runtime::Sender<StopCause> stop) {
  // Never suspends: it gives nullopt when no message is ready, which lets a batch close with what
  // is there.
  auto take_now = [&queue]() -> std::optional<core::Message> {
    auto next = queue.try_recv();
    if (!next) return std::nullopt;
    return std::move(*next);
  };
  // A message that batch assembly leaves in `carry` opens the next round, ahead of the queue, so
  // later messages do not overtake it.
  std::optional<core::Message> carry;
  for (;;) {
    std::optional<core::Message> first = std::move(carry);
    carry.reset();
    if (!first) first = co_await queue.recv();
    if (!first) break;  // every backend is gone
    // Every batch ready now leaves in one write: a key release queued before
    // the next graph update travels with it.
    auto batches = assemble_send_batches(std::move(*first), take_now, carry);
    if (batches.empty()) continue;
    auto sent = co_await comm->send_batches(std::move(batches));
    if (!sent) {
      shared->record_client_disconnect_reason("scheduler send failed: " + sent.error().to_text());
      shared->mark_client_disconnected();
      break;
    }
  }
  // Later sends through a backend fail from here on.
  queue.reset();
  stop.send_now(StopCause::SendEnded);
}

Async<void> watch_shutdown(runtime::OneshotReceiver<Unit> shutdown, runtime::Sender<StopCause> stop) {
  // The result is ignored on purpose: a sent signal and a dropped sender both count as shutdown.
  co_await shutdown.recv();
  stop.send_now(StopCause::Shutdown);
}

// The function object is held in this coroutine's frame, so anything it captured stays alive while
// the forwarder's coroutine runs. `done` fires only after that coroutine has returned.
Async<void> run_forwarder(TelemetryForwarder forwarder, core::ClientId client_id, ClientBackend backend,
                          runtime::OneshotReceiver<Unit> stop, runtime::OneshotSender<Unit> done) {
  co_await forwarder(std::move(client_id), std::move(backend), std::move(stop));
  done.send(Unit{});
}

// `in` is a reference to the parameter of run_connection_thread, which blocks until this coroutine
// ends. Members are moved out as the tasks take them over.
Async<void> connection_main(ConnectionInputs& in) {
  const std::string& address = in.scheduler_address;
  auto connected = co_await connect_within(in.transport, address, in.connect_timeout);
  // Two layers are tested in turn: an empty optional means the time-out passed, while a held error
  // means the transport failed to connect.
  if (!connected) {
    ZLOG_ERROR(kLogTarget, "Timed out connecting to scheduler at {}", address);
    in.outcome->fail(fmt::format("connect to {} timed out after {}s", address, seconds_text(in.connect_timeout_seconds)));
    co_return;
  }
  if (!*connected) {
    ZLOG_ERROR(kLogTarget, "Failed to connect to scheduler: {}", connected->error().debug_text());
    in.outcome->fail(fmt::format("connect to {}: {}", address, connected->error().to_text()));
    co_return;
  }
  // Ownership becomes shared because the receive and send tasks each hold the connection.
  std::shared_ptr<comm::Comm> comm = std::move(**connected);

  core::Message registration = core::ToScheduler{core::to_scheduler::RegisterClient{in.shared->client_id()}};
  // Sent directly on the connection, before the send task exists, so registration goes ahead of
  // anything already waiting in the outgoing queue.
  auto registered = co_await comm->send(std::move(registration));
  if (!registered) {
    ZLOG_ERROR(kLogTarget, "Failed to register client: {}", registered.error().debug_text());
    in.outcome->fail(fmt::format("register client with {}: {}", address, registered.error().to_text()));
    co_return;
  }
  in.outcome->succeed();

  auto ex = co_await asio::this_coro::executor;
  // Each task gets a copy of the sender. Several causes may be queued, but only the first is read.
  auto stop = runtime::unbounded_queue<StopCause>();
  runtime::spawn(ex, receive_task(comm, in.shared, stop.first));
  runtime::spawn(ex, send_task(comm, in.shared, std::move(in.outgoing), stop.first));
  auto forwarder_stop = runtime::oneshot<Unit>();
  std::optional<runtime::OneshotReceiver<Unit>> forwarder_done;
  if (in.forwarder) {
    auto done = runtime::oneshot<Unit>();
    runtime::spawn(ex, run_forwarder(in.forwarder, in.shared->client_id(), std::move(in.forwarder_backend),
                                     std::move(forwarder_stop.second), std::move(done.first)));
    forwarder_done.emplace(std::move(done.second));
  }
  // Drops the backend left in the inputs. While this thread held a sending end, the queue could
  // not report that every backend is gone, and the send task would keep waiting.
  in.forwarder_backend = ClientBackend();
  runtime::spawn(ex, watch_shutdown(std::move(in.shutdown), stop.first));

  const auto cause = co_await stop.second.recv();
  if (cause == StopCause::Shutdown) ZLOG_DEBUG(kLogTarget, "Client received shutdown signal");
  // The receive and send tasks are left running until the loop goes, so the
  // forwarder's last flush can still leave.
  forwarder_stop.first.send(Unit{});
  // Holds the loop open until the forwarder has finished its last flush; returning earlier would
  // destroy the loop under it.
  if (forwarder_done) co_await forwarder_done->recv();
}

}  // namespace

void run_connection_thread(ConnectionInputs inputs) {
  auto shared = inputs.shared;
  auto outcome = inputs.outcome;
  try {
    // The loop is local to the try block, so it is destroyed, along with its tasks, before the
    // client is marked disconnected below.
    runtime::EventLoop loop;
    loop.block_on(connection_main(inputs));
  } catch (...) {
    const std::string what = runtime::detail::describe_current_exception();
    ZLOG_ERROR(kLogTarget, "Client runtime failed: {}", what);
    outcome->fail("client runtime failed: " + what);
  }
  // Normally final already; the connection thread must never leave the
  // constructor waiting.
  outcome->fail("client runtime ended before connecting");
  shared->mark_client_disconnected();
}

}  // namespace zelkor::client
