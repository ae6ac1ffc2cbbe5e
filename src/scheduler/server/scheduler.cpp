/*
 * Builds the scheduler on the calling loop and exposes what the rest of the thread needs from it.
 * Binding creates the state, the task set and the senders first, then the connection server that
 * feeds them, and last the failure handler and the tick, which need the bound connections. The
 * start_ methods add further work to the same task set, so one shutdown ends all of it. Counters
 * for other threads are handed out as shares of the state's published handles.
 */
#include "scheduler/server/scheduler.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "core/base/clock.hpp"
#include "core/scheduler/dispatch.hpp"
#include "core/scheduler/settings.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/dashboard/cloud_detection.hpp"
#include "scheduler/inbound/inbound.hpp"
#include "scheduler/observability/executor.hpp"
#include "scheduler/outbound/send_failures.hpp"
#include "scheduler/parts/state_time.hpp"
#include "scheduler/periodic/periodic_tasks.hpp"
#include "scheduler/server/reporting_threads.hpp"
#include "scheduler/summary/listen_address.hpp"

namespace zelkor::scheduler {

namespace {

// The figures the state publishes to other threads.
const std::shared_ptr<core::scheduler::SharedHandles>& handles(const SchedulerState& state) {
  return core::scheduler::SchedulerStateView(state).shared();
}

// The tick's work: the periodic check of the state, while the scheduler
// exists.
std::function<bool()> tick_work(std::weak_ptr<SchedulerState> state, std::weak_ptr<OutboundSenders> senders,
                                std::weak_ptr<comm::server::ConnectionManager> connections,
                                PeriodicSettings settings) {
  // The closure holds weak pointers so that the tick does not keep the scheduler's parts alive.
  // The three locked shares hold them for one pass, and false is returned once one of them is
  // gone.
  return [state = std::move(state), senders = std::move(senders), connections = std::move(connections),
          settings]() {
    auto s = state.lock();
    auto o = senders.lock();
    auto c = connections.lock();
    if (!s || !o || !c) return false;
    auto out =
        expire_pending_transfer_leases(*s, settings, stall_snapshot_cell(), time_now(), core::wall_clock_now_ns());
    if (!out.empty()) o->queue_messages(*c, std::move(out));
    return true;
  };
}

// The keys this thread decodes are the state's own texts when it knows
// them: a completion, a value for a client or a release of a known task
// costs no copy of its key.
class StateKeyTexts final : public core::KnownTexts {
 public:
  // Weak because the object is registered for the whole thread and must not keep the state alive
  // after its scheduler.
  explicit StateKeyTexts(std::weak_ptr<const SchedulerState> state) : state_(std::move(state)) {}
  const core::SharedText* find(std::string_view text, std::uint64_t hash) const noexcept override {
    const std::shared_ptr<const SchedulerState> state = state_.lock();
    if (!state) return nullptr;
    // The record outlives the call: only this thread changes the state.
    const core::scheduler::TaskState* ts = core::scheduler::SchedulerStateView(*state).tasks().get(text, hash);
    // Points into the state's own record, so it is valid only while that task stays in the state.
    return ts != nullptr ? &ts->key : nullptr;
  }

 private:
  std::weak_ptr<const SchedulerState> state_;
};

template <class T>
std::shared_ptr<T> share_of(const std::shared_ptr<core::scheduler::SharedHandles>& handles, T& field) {
  // The aliasing constructor points at one field but shares ownership of the whole SharedHandles,
  // so a counter stays readable after the scheduler is destroyed.
  return std::shared_ptr<T>(handles, &field);
}

}  // namespace

Async<comm::CommResult<std::unique_ptr<Scheduler>>> Scheduler::bind_with_expander(
    std::shared_ptr<comm::Transport> transport, std::string address, std::shared_ptr<const Expander> expander,
    ServerSettings settings) {
  InboundParts parts;
  parts.state = std::make_shared<SchedulerState>(settings.state, settings.tuning, time_now());
  // Inbound messages are decoded on this thread, the state's.
  core::set_thread_known_texts(std::make_shared<StateKeyTexts>(parts.state));
  // The executor is that of the awaiting coroutine, which puts the spawned tasks on the caller's
  // loop.
  parts.tasks = std::make_shared<runtime::TaskSet>(co_await boost::asio::this_coro::executor);
  parts.fatal = std::make_shared<FatalStop>();
  // Captures only the fatal cell: the task set stores this callback, so capturing parts would make
  // the set own itself.
  parts.tasks->on_failure([fatal = parts.fatal](std::exception_ptr e) { fatal->take_task_failure(std::move(e)); });
  // The receiver is held back until the handler is spawned below, since that needs the bound
  // connections; failures sent before then wait in the queue.
  auto [failures_tx, failures_rx] = runtime::unbounded_queue<SendFailure>();
  parts.senders = std::make_shared<OutboundSenders>(std::move(failures_tx), parts.tasks, settings.send);
  parts.log_query_waiters = std::make_shared<LogQueryWaiters>();
  parts.span_query_waiters = std::make_shared<SpanQueryWaiters>();
  parts.expander = std::move(expander);
  parts.periodic = settings.periodic;

  // Built after the fields above are set, because the connection server can call it as soon as it
  // accepts.
  auto handler = create_batch_handler(parts);
  auto bind = comm::server::ConnectionManager::bind(std::move(transport), std::move(address), std::move(handler),
                                                    settings.accept);
  auto bound = co_await std::move(bind);
  if (!bound) co_return comm::comm_fail(std::move(bound.error()));
  std::shared_ptr<comm::server::ConnectionManager> connections = std::move(*bound);

  // Published before the reporting threads start, since their loops read this address for the
  // lines they print.
  publish_listen_address(connections->address().str());
  if (settings.reporting_threads) {
    // No Scheduler exists yet whose destructor would clean up, so the connections and tasks are
    // ended by hand before the error is returned.
    if (auto failed = start_reporting_threads_once(settings.reporting)) {
      connections->close();
      parts.tasks->abort_all();
      co_return comm::comm_fail(comm::CommError::io(*failed));
    }
  }
  parts.tasks->spawn(run_send_failure_handler(std::move(failures_rx), parts.state, parts.senders, connections));
  start_scheduler_tick(*parts.tasks, tick_work(parts.state, parts.senders, connections, settings.periodic));
  // The constructor is private, so std::make_unique cannot call it; from here on the destructor
  // does the clean-up.
  co_return std::unique_ptr<Scheduler>(new Scheduler(std::move(parts), std::move(connections)));
}

Scheduler::Scheduler(InboundParts parts, std::shared_ptr<comm::server::ConnectionManager> connections)
    : parts_(std::move(parts)), connections_(std::move(connections)) {}

Scheduler::~Scheduler() { shutdown(); }

void Scheduler::shutdown() {
  connections_->close();
  parts_.tasks->abort_all();
}

const std::optional<std::string>& Scheduler::fatal_failure() const noexcept { return parts_.fatal->text(); }

Async<void> Scheduler::wait_fatal_failure() const { return parts_.fatal->wait(); }

void Scheduler::start_log_drain(core::LogEntryReceiver captured) {
  // The qualified name is needed to reach the free function, as the plain one would find this
  // member. The callback owns a share of the state, so the state lives as long as the callback
  // does.
  scheduler::start_log_drain(*parts_.tasks, std::move(captured),
                             [state = parts_.state](std::vector<core::LogEntry>& entries) {
                               core::scheduler::record_logs(*state, entries);
                             });
}

// The context carries the same two waiter objects that the batch handler's parts hold, so both
// sides work on one set of waiting queries.
void Scheduler::start_observability_handler(observability::RequestReceiver requests) {
  parts_.tasks->spawn(observability::run_executor(
      std::move(requests),
      observability::ExecutorContext{parts_.state, connections_, parts_.log_query_waiters, parts_.tasks,
                                     parts_.span_query_waiters}));
}

void Scheduler::start_dashboard_updates(std::chrono::milliseconds period, dashboard::UpdateSender updates,
                                        std::shared_ptr<dashboard::CloudCell> cloud) {
  // The caller passes the same cell here and to start_cloud_detection, which is how the
  // detection's result reaches the updates.
  parts_.tasks->spawn(dashboard::run_dashboard_updates(period, std::move(updates), parts_.state, std::move(cloud)));
}

void Scheduler::start_cloud_detection(std::shared_ptr<dashboard::CloudCell> cloud) {
  // For an address that is not to be looked up, no task is spawned and the cell stays as the
  // caller made it.
  if (!dashboard::should_detect_cloud(address().view())) return;
  parts_.tasks->spawn(dashboard::detect_cloud_once(std::move(cloud)));
}

std::shared_ptr<std::atomic<std::uint64_t>> Scheduler::n_tasks() const {
  const auto& h = handles(*parts_.state);
  return share_of(h, h->task_count);
}

std::shared_ptr<std::atomic<std::uint64_t>> Scheduler::total_tasks_seen() const {
  const auto& h = handles(*parts_.state);
  // The field behind this accessor is compute_requests_issued, a separate counter from the
  // task_count that n_tasks shares.
  return share_of(h, h->compute_requests_issued);
}

std::shared_ptr<std::atomic<std::uint64_t>> Scheduler::n_workers() const {
  const auto& h = handles(*parts_.state);
  return share_of(h, h->worker_count);
}

// Returns the whole handles object, as worker_count_signal does, because these cells are read
// under locks that sit beside them.
std::shared_ptr<core::scheduler::SharedHandles> Scheduler::last_active() const { return handles(*parts_.state); }
std::shared_ptr<core::scheduler::SharedHandles> Scheduler::worker_count_signal() const {
  return handles(*parts_.state);
}

}  // namespace zelkor::scheduler
