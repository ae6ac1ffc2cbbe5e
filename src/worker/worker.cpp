/*
 * Builds a worker around a bound peer listener and drives its run. Construction makes the state,
 * the queues and the dispatcher; replacing callbacks or peer transfers goes through install_parts,
 * which hands the dispatcher fresh ports. run guards run_inner against exceptions; run_inner moves
 * the receiving ends into a LoopInputs, sends the registration and passes them to launch_and_race,
 * which starts the executor threads and the loops. The sending ends stay in the Worker. A failed
 * registration puts the receiving ends back, while anything that ends the worker after it passes
 * through tear_down.
 */
#include "worker/worker.hpp"

#include <unistd.h>

#include <exception>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "core/wire/messages/message.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "worker/base/client_reads.hpp"
#include "worker/base/state_step.hpp"
#include "worker/death_dump/prior_death.hpp"
#include "worker/malloc_trim/malloc_settings.hpp"
#include "worker/transfer/pipelined_transfers.hpp"

namespace zelkor::worker {

namespace {

// Maps a limit of 0 to no limit, so later code need only ask whether a value is there: 0 gives
// nullopt, 5 stays 5.
std::optional<std::uint64_t> nonzero(std::optional<std::uint64_t> v) {
  return v && *v != 0 ? v : std::nullopt;
}

// Asio reports a cancelled operation as operation_aborted. run and run_inner use this to pass
// cancellation on as an exception instead of turning it into an error result.
bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace

std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string optional_quoted(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", core::quote_text(*value)) : std::string("None");
}

// sysconf gives -1 for a value it cannot tell, so a failure of either call yields 0 and not a
// bogus product. With 4194304 pages of 4096 bytes the result is 17179869184.
std::uint64_t total_physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

Async<core::Result<std::shared_ptr<Worker>>> Worker::make(WorkerConfig config,
                                                          std::shared_ptr<comm::Comm> scheduler_comm,
                                                          std::shared_ptr<comm::Transport> peer_transport) {
  auto listen = peer_transport->listen(config.listen_address);
  auto listener = co_await std::move(listen);
  if (!listener) {
    const std::string error = listener.error().debug_text();
    ZLOG_ERROR("lifecycle", "Failed to start peer listener: {}", error);
    co_return core::fail("Failed to start peer listener: " + error);
  }
  co_return make_bound(std::move(config), std::move(scheduler_comm), std::move(peer_transport),
                       std::move(*listener));
}

std::shared_ptr<Worker> Worker::make_bound(WorkerConfig config, std::shared_ptr<comm::Comm> scheduler_comm,
                                           std::shared_ptr<comm::Transport> peer_transport,
                                           std::unique_ptr<comm::Listener> listener) {
  // The constructor is private, so make_shared cannot reach it. A shared_ptr has to own the
  // worker, because transfer_ports calls shared_from_this.
  return std::shared_ptr<Worker>(
      new Worker(std::move(config), std::move(scheduler_comm), std::move(peer_transport), std::move(listener)));
}

// Members are initialized in the order the class declares them, not in the order of this list.
// memory_limit_ reads config_ because the parameter has been moved from by then, and address_ and
// listen_address_ must stay declared before listener_, which moves the listener away.
Worker::Worker(WorkerConfig config, std::shared_ptr<comm::Comm> scheduler_comm,
               std::shared_ptr<comm::Transport> peer_transport, std::unique_ptr<comm::Listener> listener)
    : config_(std::move(config)),
      settings_(WorkerSettings::from_env()),
      memory_limit_(nonzero(config_.memory_limit)),
      address_(listener->address()),
      listen_address_(listener->address()),
      state_(std::make_shared<WorkerStateCell>(address_, config_.nthreads, settings_.state_spill,
                                               memory_limit_)),
      scheduler_comm_(std::move(scheduler_comm)),
      peer_transport_(std::move(peer_transport)),
      execute_fn_(std::make_shared<DefaultExecutor>()),
      serialize_fn_(std::make_shared<DefaultSerializer>()),
      deserialize_fn_(std::make_shared<DefaultDeserializer>()),
      listener_(std::move(listener)),
      peer_transfers_(std::make_shared<transfer::PipelinedPeerTransfers>(settings_.transfer, settings_.spill)),
      client_reads_(std::make_unique<ClientReadBudget>(
          client_read_capacity(memory_limit_ ? *memory_limit_ : total_physical_memory()))) {
  // The queues come first: the stop signal, the spill pipeline and the dispatcher below are all
  // handed sending ends.
  std::tie(outbound_tx_, outbound_rx_) = runtime::unbounded_queue<OutboundMessage>();
  std::tie(task_tx_, task_rx_) = core::make_blocking_queue<ExecuteTask>();
  std::tie(io_check_tx_, io_check_rx_) = runtime::unbounded_queue<Kick>();
  std::tie(stop_tx_, stop_rx_) = runtime::unbounded_queue<Kick>();
  stop_.emplace(address_, stop_tx_);
  std::tie(spill_result_tx_, spill_result_rx_) = runtime::unbounded_queue<spill::SpillResult>();
  std::tie(unspill_result_tx_, unspill_result_rx_) = runtime::unbounded_queue<spill::UnspillResult>();
  // Made on the worker's own loop (make is awaited there).
  spill_pipeline_.emplace(*runtime::current_executor(), shared_metrics_, settings_.spill,
                          spill_result_tx_);
  // Dereferences spill_pipeline_, so it must follow that emplace. The unspill pipeline does not
  // exist yet; launch_and_race installs it later.
  dispatcher_.emplace(DispatchParts{.state = *state_,
                                    .tasks = task_tx_,
                                    .outbound = outbound_tx_,
                                    .unspill_results = unspill_result_tx_,
                                    .address = address_,
                                    .client_reads = *client_reads_,
                                    .spill = *spill_pipeline_});
  // Needs stop_ and dispatcher_ to hold values, since stepper() dereferences both.
  install_parts();
}

// Defaulted here and not in the header, where ClientReadBudget is only declared: unique_ptr needs
// the complete type to delete it.
Worker::~Worker() = default;

// A null argument keeps the callback that is installed. Calls belong before run, because
// launch_and_race hands execute_fn_ to the threads and deserialize_fn_ to the unspill pipeline,
// and neither is handed over again afterwards.
void Worker::set_callbacks(std::shared_ptr<const ExecuteFn> execute, std::shared_ptr<const SerializeFn> serialize,
                           std::shared_ptr<const DeserializeFn> deserialize) {
  if (execute) execute_fn_ = std::move(execute);
  if (serialize) serialize_fn_ = std::move(serialize);
  if (deserialize) deserialize_fn_ = std::move(deserialize);
  install_parts();
}

void Worker::install_parts() {
  // The ports live inside the optional, so this destroys the old ones and builds the new ones in
  // the same place, beneath any pointer transfer_ports gave out before. That is harmless only
  // while no loop uses such a pointer.
  transfer_ports_.emplace(TransferPorts{.stepper = stepper(),
                                        .state = state_,
                                        .peer_transport = peer_transport_,
                                        .metrics = shared_metrics_,
                                        .outbound = outbound_tx_,
                                        .address = address_,
                                        .serialize = serialize_fn_,
                                        .deserialize = deserialize_fn_});
  dispatcher_->install(*transfer_ports_, peer_transfers_);
}

std::shared_ptr<const TransferPorts> Worker::transfer_ports() {
  // An aliasing shared_ptr: it points at the ports but shares ownership of the whole Worker, so
  // the ports last as long as the pointer does. It cannot be used in the constructor, when no
  // shared_ptr owns the worker yet.
  return std::shared_ptr<const TransferPorts>(shared_from_this(), &*transfer_ports_);
}

void Worker::set_peer_transfers(std::shared_ptr<PeerTransfers> transfers) {
  if (!transfers) return;
  peer_transfers_ = std::move(transfers);
  install_parts();
}

std::optional<std::filesystem::path> Worker::spill_directory() const {
  // Nothing before a successful setup, and nothing again after tear_down.
  if (!spill_lock_ || !spill_lock_->held()) return std::nullopt;
  return spill_lock_->dir();
}

Async<bool> Worker::setup_spill_directory() {
  if (!memory_limit_) co_return false;
  std::string address;
  {
    // The scope drops the state lock before the directory is created, so no file work happens
    // under it.
    auto guard = co_await state_->lock();
    address = guard->view().address().str();
  }
  std::filesystem::path base;
  if (config_.spill_dir) {
    base = *config_.spill_dir;
  } else {
    std::error_code ec;
    // The error_code form does not throw when the system's temporary directory cannot be
    // determined; /tmp then serves as the base.
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  auto lock = create_spill_directory(base, address, *memory_limit_);
  if (!lock) co_return false;
  // Built apart from the co_await (g++ 12 destroys its temporaries twice).
  auto step = state_step(stepper(), core::worker::inputs::SpillDirectory{lock->dir().string()});
  auto stepped = co_await std::move(step);
  if (!stepped) co_return false;
  // Kept only once the state has accepted the directory. If the step is refused, the local lock is
  // dropped on return and spill_directory() still reports nothing.
  spill_lock_ = std::move(*lock);
  co_return true;
}

std::optional<LoopInputs> Worker::take_loop_inputs() {
  // All the ends are checked before the first is moved, so a refused call leaves every member as
  // it was. After a successful call listener_ is null, which is enough to refuse the next one.
  if (!listener_ || !outbound_rx_ || !task_rx_ || !io_check_rx_ || !stop_rx_ || !spill_result_rx_ ||
      !unspill_result_rx_) {
    return std::nullopt;
  }
  LoopInputs in;
  // Copied, not moved: run_inner still sends the registration through the member.
  in.scheduler_comm = scheduler_comm_;
  in.listener = std::move(listener_);
  in.outbound_rx = std::move(outbound_rx_);
  in.task_rx = std::move(task_rx_);
  in.io_check_rx = std::move(io_check_rx_);
  in.stop_rx = std::move(stop_rx_);
  in.spill_result_rx = std::move(spill_result_rx_);
  in.unspill_result_rx = std::move(unspill_result_rx_);
  return in;
}

// Undoes take_loop_inputs after a failed registration, so that run can be called again. The
// scheduler connection was only copied and needs no return.
void Worker::restore_loop_inputs(LoopInputs in) {
  listener_ = std::move(in.listener);
  outbound_rx_ = std::move(in.outbound_rx);
  task_rx_ = std::move(in.task_rx);
  io_check_rx_ = std::move(in.io_check_rx);
  stop_rx_ = std::move(in.stop_rx);
  spill_result_rx_ = std::move(in.spill_result_rx);
  unspill_result_rx_ = std::move(in.unspill_result_rx);
}

// Turns exceptions that escape run_inner into an error result, all but cancellation, which the
// awaiting caller must still see as an exception.
Async<core::Result<void>> Worker::run() {
  std::exception_ptr cancelled;
  try {
    co_return co_await run_inner();
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) {
      ZLOG_ERROR("lifecycle", "Worker {} failed to start: {}", address_.view(), e.what());
      co_return core::fail(std::string("worker runtime failed: ") + e.what());
    }
    cancelled = std::current_exception();
  } catch (...) {
    const std::string text = runtime::detail::describe_current_exception();
    ZLOG_ERROR("lifecycle", "Worker {} failed to start: {}", address_.view(), text);
    co_return core::fail("worker runtime failed: " + text);
  }
  // Reached only after a cancellation, as the other paths have returned by now.
  std::rethrow_exception(cancelled);
}

Async<core::Result<void>> Worker::run_inner() {
  const malloc_trim::MallocSettings malloc = malloc_trim::MallocSettings::from_env();
  configure_malloc_trim_threshold(malloc.thresholds);
  configure_malloc_mmap_threshold(malloc.thresholds);
  // Everything a run needs is taken first, so a second run changes nothing:
  // it neither registers again nor reads a dump meant for the first.
  auto taken = take_loop_inputs();
  if (!taken) co_return core::fail("run() called twice");
  LoopInputs in = std::move(*taken);
  in.trim_settings = malloc.trim;
  in.peer_accept = settings_.accept;

  std::uint64_t nthreads = 0;
  bool has_spill_dir = false;
  {
    // The guard must be gone before setup_spill_directory below, which takes the same lock; hence
    // the copies and the scope.
    auto guard = co_await state_->lock();
    in.address = guard->view().address();
    nthreads = guard->view().nthreads();
    has_spill_dir = guard->view().spill_dir().has_value();
  }
  in.nthreads = nthreads;
  // What the scheduler is told: the limit when one is set, otherwise the machine's memory, or 0
  // when that is unknown too.
  const std::uint64_t memory_bytes = memory_limit_ ? *memory_limit_ : total_physical_memory();
  // The result is ignored on purpose of the flow: without a directory the worker still registers
  // and runs, it just does not spill. A directory already in the state is left alone.
  if (!has_spill_dir && memory_limit_) co_await setup_spill_directory();

  std::optional<std::string> instance_type;
  if (probe_) {
    auto probe = probe_(in.address.str());
    instance_type = co_await std::move(probe);
  }

  ZLOG_INFO("lifecycle", "Worker {} registering with scheduler (memory_limit: {} bytes, instance_type: {})",
            in.address.view(), optional_text(memory_limit_), optional_quoted(instance_type));

  auto prior_death = take_prior_death(death_dump_dir(config_.death_dump_dir), in.address.view(),
                                      core::wall_clock_now_ns());

  core::to_scheduler::RegisterWorker registration{.address = in.address,
                                                  .nthreads = nthreads,
                                                  .memory_bytes = memory_bytes,
                                                  .memory_limit = memory_limit_,
                                                  .instance_type = std::move(instance_type),
                                                  .prior_death = std::move(prior_death)};
  // Built apart from the co_await: g++ 12 destroys temporaries inside a
  // co_await expression twice.
  core::Message message(core::ToScheduler{core::SchedulerMessage(std::move(registration))});
  auto send = scheduler_comm_->send(std::move(message));
  auto sent = co_await std::move(send);
  if (!sent) {
    ZLOG_ERROR("lifecycle", "Failed to register with scheduler: {}", sent.error().debug_text());
    // The run ends without an error and without tear_down, and with the ends back in place a later
    // run can register again.
    restore_loop_inputs(std::move(in));
    co_return core::Result<void>{};
  }
  ZLOG_INFO("lifecycle", "Worker {} registered, listening for peers on {}", in.address.view(),
            in.listener->address());

  // From here on the worker is running: whatever ends it, it is torn down.
  core::Result<void> out;
  // Both outcomes are stored instead of leaving at once, so that tear_down below runs before the
  // cancellation is thrown on or the result is returned.
  std::exception_ptr cancelled;
  try {
    out = co_await launch_and_race(in, nthreads);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) {
      cancelled = std::current_exception();
    } else {
      out = core::fail(std::string("worker runtime failed: ") + e.what());
    }
  } catch (...) {
    out = core::fail("worker runtime failed: " + runtime::detail::describe_current_exception());
  }
  if (!out) ZLOG_ERROR("lifecycle", "Worker {} stopping: {}", in.address.view(), out.error().message);
  ZLOG_INFO("lifecycle", "Worker {} run loop exited; shutting down", in.address.view());
  tear_down();
  if (cancelled) std::rethrow_exception(cancelled);
  co_return out;
}

// Takes the inputs by reference: they stay in run_inner's frame, which outlives this call because
// it awaits it.
Async<core::Result<void>> Worker::launch_and_race(LoopInputs& in, std::uint64_t nthreads) {
  // run keeps one sender, so the result queue stays open while it runs.
  auto [result_tx, result_rx] = runtime::unbounded_queue<ExecuteResult>();
  // The one receiving end that take_loop_inputs does not supply, since its queue is made here for
  // this run.
  in.result_rx = std::move(result_rx);
  for (std::uint64_t i = 0; i < nthreads; ++i) {
    // A thread that fails asks the worker to stop; it holds no Worker.
    auto spawned = spawn_executor_thread(in.task_rx, execute_fn_, result_tx,
                                         [stop = stop_tx_] { stop.send_now(Kick{}); });
    // A failed spawn returns before any loop starts; run_inner then logs the error and tears the
    // worker down.
    if (!spawned) co_return std::unexpected(spawned.error());
  }
  if (!unspill_pipeline_) {
    unspill_pipeline_.emplace(*runtime::current_executor(), shared_metrics_, deserialize_fn_, unspill_result_tx_);
    // The dispatcher was built without this pipeline and must have it before the loops start to
    // hand it instructions.
    dispatcher_->install_unspill(*unspill_pipeline_);
  }
  // Named, not a temporary of the co_await: it outlives the race.
  const LoopParts parts{.stepper = stepper(),
                        .ports = transfer_ports(),
                        .peer_transfers = peer_transfers_,
                        .client_reads = *client_reads_,
                        .shared_metrics = shared_metrics_,
                        .outbound_tx = outbound_tx_,
                        .collector = garbage_collector_,
                        .state = state_,
                        .networked = config_.networked};
  co_await race_worker_loops(parts, in);
  // The race itself returns no reason for its end. A recorded fatal error becomes the result of
  // the run; a closed connection or a requested stop counts as success.
  if (stop_->fatal_error()) co_return std::unexpected(*stop_->fatal_error());
  co_return core::Result<void>{};
}

// Does nothing without a held lock, so it suits a worker that never set up spilling, and a second
// call has no effect.
void Worker::tear_down() {
  if (!spill_lock_ || !spill_lock_->held()) return;
  // The files go while the lock is still held; resetting first would lose the object that knows
  // the directory.
  spill_lock_->remove_all();
  spill_lock_.reset();
}

}  // namespace zelkor::worker
