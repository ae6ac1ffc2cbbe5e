#include "worker/process/worker_thread.hpp"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "comm/cloud/probe.hpp"
#include "core/observe/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/race.hpp"
#include "runtime/role_logs.hpp"
#include "worker/base/outbound.hpp"
#include "worker/death_dump/prior_death.hpp"
#include "worker/process/log_drain.hpp"

namespace zelkor::worker::process {

namespace {

using runtime::Async;
using Kick = std::monostate;
using Connection = comm::CommResult<std::unique_ptr<comm::Comm>>;

constexpr char kTarget[] = "zelkor::worker";

// A deadline that cannot be formed lies this far ahead: 30 years of 365 days.
constexpr std::chrono::seconds kFarDeadline{946'080'000};

std::chrono::nanoseconds connect_budget(double seconds) {
  const double limit = std::chrono::duration<double>(std::chrono::nanoseconds::max()).count() - 1.0;
  if (!(seconds < limit) || seconds >= static_cast<double>(kFarDeadline.count())) return kFarDeadline;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

Async<void> dial(std::shared_ptr<comm::Transport> transport, std::string address, std::optional<Connection>& out) {
  auto connect = transport->connect(std::move(address));
  out = co_await std::move(connect);
}

// The connection, or nothing (logged) when it failed or the time ran out.
Async<std::shared_ptr<comm::Comm>> connect_within(const WorkerThreadInputs& in) {
  std::optional<Connection> connection;
  std::vector<Async<void>> racers;
  racers.push_back(dial(in.transport, in.scheduler_address, connection));
  racers.push_back(runtime::sleep_for(connect_budget(in.connect_timeout)));
  co_await runtime::race(std::move(racers));
  if (!connection) {
    ZLOG_ERROR(kTarget, "Timed out connecting to scheduler at {} after {:.1f}s", in.scheduler_address,
               in.connect_timeout);
    co_return nullptr;
  }
  if (!*connection) {
    ZLOG_ERROR(kTarget, "Failed to connect to scheduler: {}", connection->error().debug_text());
    co_return nullptr;
  }
  co_return std::shared_ptr<comm::Comm>(std::move(**connection));
}

// The worker runtime object, bound and connected; nothing (logged) on failure.
Async<std::shared_ptr<Worker>> start_worker(WorkerThreadInputs& in) {
  in.config.death_dump_dir = death_dump_dir_from_env();
  if (!in.config.networked) {
    auto connect = in.transport->connect(in.scheduler_address);
    auto connection = co_await std::move(connect);
    if (!connection) {
      ZLOG_ERROR(kTarget, "Failed to connect to scheduler: {}", connection.error().debug_text());
      co_return nullptr;
    }
    // The peer listener binds the address the transport handed out; on a
    // network transport its port is the system's choice, and the worker's
    // address is the bound one.
    auto make = Worker::make(in.config, std::shared_ptr<comm::Comm>(std::move(*connection)), in.transport);
    auto made = co_await std::move(make);
    co_return made ? *made : nullptr;
  }
  // Bound before dialling, so a worker that cannot listen never reaches the
  // scheduler; the listener is kept, so its port stays the worker's.
  auto listen = in.transport->listen(in.config.listen_address);
  auto listener = co_await std::move(listen);
  if (!listener) {
    ZLOG_ERROR(kTarget, "Failed to bind worker listener: {}", listener.error().debug_text());
    co_return nullptr;
  }
  std::shared_ptr<comm::Comm> connection = co_await connect_within(in);
  if (!connection) co_return nullptr;
  co_return Worker::make_bound(in.config, std::move(connection), in.transport, std::move(*listener));
}

Async<void> run_until_done(std::shared_ptr<Worker> w) {
  auto run = w->run();
  // run logs its failures where they happen, and this is the worker's only
  // run; the thread ends the same way either way.
  (void)co_await std::move(run);
}

// How long a closing worker waits for the scheduler to answer its notice.
constexpr std::chrono::seconds kCloseGrace{5};

// Once the owner closes the worker (or lets go of it), the scheduler is told
// first, so that it drops the worker as closed rather than lost; its Close in
// answer ends the run. The shutdown wins only when that answer does not come.
Async<void> until_shutdown(runtime::OneshotReceiver<Kick>& shutdown, std::shared_ptr<Worker> w) {
  co_await shutdown.recv();
  ZLOG_DEBUG(kTarget, "Worker received shutdown signal");
  queue_for_scheduler(w->outbound_tx(),
                      core::SchedulerMessage(core::to_scheduler::CloseWorker{w->address(), "worker closed"}));
  co_await runtime::sleep_for(kCloseGrace);
}

Async<void> worker_main(WorkerThreadInputs& in, StartSignal& start) {
  std::shared_ptr<Worker> w = co_await start_worker(in);
  if (!w) co_return;
  w->set_callbacks(in.hooks.execute, in.hooks.serialize, in.hooks.deserialize);
  w->set_garbage_collector(in.hooks.garbage_collector);
  w->set_instance_type_probe(
      [](std::string address) { return comm::cloud::probe_instance_type(std::move(address)); });

  auto [capture, captured] = core::LogCaptureLayer::make(core::LogSourceWorker{w->address()});
  runtime::install_role_log_hook(capture);
  start_log_drain(*runtime::current_executor(), w->state(), std::move(captured));
  co_await w->setup_spill_directory();
  {
    std::lock_guard lock(in.hand_over->mutex);
    in.hand_over->outcome = w->address().str();
    in.hand_over->state = w->state();
  }
  start.set();

  if (in.shutdown) {
    std::vector<Async<void>> racers;
    racers.push_back(run_until_done(w));
    racers.push_back(until_shutdown(*in.shutdown, w));
    if (co_await runtime::race(std::move(racers)) == 1) {
      ZLOG_WARN(kTarget, "Worker {}: the scheduler did not answer its close within {}s; closing anyway",
                w->address().view(), kCloseGrace.count());
    }
  } else {
    // An in-process worker ends with its scheduler's connection.
    co_await run_until_done(w);
  }
  runtime::remove_role_log_hook();
}

// Sends the exit notice when the thread lets go of it: its last act.
struct ExitNotice {
  runtime::Sender<Kick> sender;
  ~ExitNotice() {
    if (sender) sender.send_now(Kick{});
  }
};

}  // namespace

void run_worker_thread(WorkerThreadInputs in) noexcept {
  ExitNotice notice{std::move(in.exit)};
  StartSignal start = std::move(in.start);
  try {
    runtime::EventLoop loop;
    loop.block_on(worker_main(in, start));
    // Destroying the loop ends every task still on it.
  } catch (...) {
    ZLOG_ERROR(kTarget, "Worker thread failed: {}", runtime::detail::describe_current_exception());
  }
  runtime::remove_role_log_hook();
  start.set();
}

}  // namespace zelkor::worker::process
