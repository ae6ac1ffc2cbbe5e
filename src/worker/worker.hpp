#pragma once
// Worker: the runtime object of one worker. It owns the handle of the task
// state, the connection to the scheduler, the bound peer listener, the peer
// transport, the execution and value callbacks, and the queues through which
// the worker's loops, executor threads and pipelines talk to each other.
//
// Built and run on the worker's own thread, whose single-threaded event loop
// runs everything but the executor threads. `run` is the worker's whole life
// after construction; it succeeds once per Worker, because it moves the
// queues' receiving ends out to the loops that drain them.
//
// The peer listener is bound when the Worker is made, before anything else,
// and the worker's address is the address it was bound to: the scheduler
// only ever learns an address on which this worker accepts peers, and the
// spill directory and termination dumps are named after that same address.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "comm/comm.hpp"
#include "core/base/error.hpp"
#include "core/base/types.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"
#include "worker/base/callbacks.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/base/outbound.hpp"
#include "worker/base/ports.hpp"
#include "worker/base/state_cell.hpp"
#include "worker/execution/executor.hpp"
#include "worker/instructions/dispatcher.hpp"
#include "worker/loops.hpp"
#include "worker/malloc_trim/jobs.hpp"
#include "worker/spill_dir.hpp"
#include "worker/transfer/peer_transfers.hpp"
#include "worker/worker_settings.hpp"

namespace zelkor::worker {

class ClientReadBudget;

using runtime::Async;

struct WorkerConfig {
  std::uint64_t nthreads = 1;
  // 0 counts as no limit.
  std::optional<std::uint64_t> memory_limit;
  // Base under which the spill directory's root is made; absent: the
  // system's temporary directory.
  std::optional<std::filesystem::path> spill_dir;
  // Handed to the peer transport's listen.
  std::string listen_address;
  // Reached over a network transport (not an in-process scheduler).
  bool networked = false;
  // ZELKOR_DEATH_DUMP_DIR as read at start-up (see prior_death.hpp).
  std::optional<std::string> death_dump_dir;
};

// Asks the cloud metadata services for this machine's instance type; the
// worker registers without one when no probe is installed.
using InstanceTypeProbe = std::function<Async<std::optional<std::string>>(std::string address)>;

class Worker final : public std::enable_shared_from_this<Worker> {
 public:
  // Binds the peer listener on `peer_transport` and builds the worker with
  // its address, every queue new and the built-in callbacks installed. The
  // error is "Failed to start peer listener: <error>", also logged.
  static Async<core::Result<std::shared_ptr<Worker>>> make(WorkerConfig config,
                                                           std::shared_ptr<comm::Comm> scheduler_comm,
                                                           std::shared_ptr<comm::Transport> peer_transport);
  // As make, with a peer listener the caller bound already on `peer_transport`
  // (a networked worker binds before it dials the scheduler).
  static std::shared_ptr<Worker> make_bound(WorkerConfig config, std::shared_ptr<comm::Comm> scheduler_comm,
                                            std::shared_ptr<comm::Transport> peer_transport,
                                            std::unique_ptr<comm::Listener> listener);

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Replace the built-in callbacks; before run.
  void set_callbacks(std::shared_ptr<const ExecuteFn> execute, std::shared_ptr<const SerializeFn> serialize,
                     std::shared_ptr<const DeserializeFn> deserialize);
  void set_instance_type_probe(InstanceTypeProbe probe) { probe_ = std::move(probe); }
  // Replace the built-in peer transfers; before run.
  void set_peer_transfers(std::shared_ptr<PeerTransfers> transfers);
  // Replace the built-in garbage collector (which has no interpreter to
  // collect in); before run.
  void set_garbage_collector(std::shared_ptr<const malloc_trim::GarbageCollector> collector) {
    if (collector) garbage_collector_ = std::move(collector);
  }

  // With a memory limit: creates and locks the spill directory and records
  // it, with the limit, in the state. False when there is no limit or the
  // directory could not be set up (logged); the worker then does not spill.
  Async<bool> setup_spill_directory();

  // Registers with the scheduler, starts the executor threads and runs the
  // worker until the scheduler connection ends, the scheduler closes it or
  // request_stop; then removes the spill directory and its lock file. A
  // network worker that receives SIGTERM meanwhile writes a termination
  // dump and ends the process by the signal.
  // Failures to register are logged and end the run without error. Errors:
  // "run() called twice"; "failed to spawn thread: ..."; a failure inside
  // the runtime (logged, the worker torn down).
  Async<core::Result<void>> run();

  // Ends a running worker's loops soon (or the next run's at once). Safe
  // from any thread.
  void request_stop() { stop_->request_stop(); }

  // The state refused a step for good: the worker stops, and run returns
  // this error (the first one recorded). On the worker's loop.
  void fail(core::Error error) { stop_->fail(std::move(error)); }
  const std::optional<core::Error>& fatal_error() const noexcept { return stop_->fatal_error(); }

  // What carries out the state's instructions.
  InstructionRunner& instructions() noexcept { return *dispatcher_; }

  // What a state step reaches: the state, the I/O check's kick, the
  // dispatcher and the stop signal.
  Stepper stepper() noexcept { return Stepper{*state_, io_check_tx_, *dispatcher_, *stop_}; }
  // What the transfers and the loops that receive values reach; the pointer
  // keeps this worker alive. Made again when the callbacks change.
  std::shared_ptr<const TransferPorts> transfer_ports();

  // ---- fixed after construction ----
  const core::WorkerAddress& address() const noexcept { return address_; }
  // The bound peer listener's address; also the sending address of transfers.
  const std::string& listen_address() const noexcept { return listen_address_; }
  const std::optional<std::uint64_t>& memory_limit() const noexcept { return memory_limit_; }
  const std::shared_ptr<WorkerStateCell>& state() const noexcept { return state_; }

  // ---- queue senders (thread-safe; copied by whoever sends) ----
  const runtime::Sender<OutboundMessage>& outbound_tx() const noexcept { return outbound_tx_; }
  const TaskSender& task_tx() const noexcept { return task_tx_; }
  const runtime::Sender<Kick>& io_check_tx() const noexcept { return io_check_tx_; }

  // ---- shared with the pipelines and the heartbeat ----
  const std::shared_ptr<WorkerIoMetrics>& shared_metrics() const noexcept { return shared_metrics_; }

  // The held spill directory, if any.
  std::optional<std::filesystem::path> spill_directory() const;

 private:
  Worker(WorkerConfig config, std::shared_ptr<comm::Comm> scheduler_comm,
         std::shared_ptr<comm::Transport> peer_transport, std::unique_ptr<comm::Listener> listener);

  // Makes the transfer ports again and hands them, with the peer transfers,
  // to the dispatcher: after construction and each change before run.
  void install_parts();
  // run without its guard against exceptions.
  Async<core::Result<void>> run_inner();
  // Moves the listener and the receiving ends out; nothing when a run took
  // them already.
  std::optional<LoopInputs> take_loop_inputs();
  void restore_loop_inputs(LoopInputs inputs);
  // Starts the executor threads and races the loops.
  Async<core::Result<void>> launch_and_race(LoopInputs& inputs, std::uint64_t nthreads);
  void tear_down();

  const WorkerConfig config_;
  const WorkerSettings settings_;
  const std::optional<std::uint64_t> memory_limit_;
  const core::WorkerAddress address_;
  const std::string listen_address_;
  const std::shared_ptr<WorkerStateCell> state_;
  const std::shared_ptr<comm::Comm> scheduler_comm_;
  const std::shared_ptr<comm::Transport> peer_transport_;

  std::shared_ptr<const ExecuteFn> execute_fn_;
  std::shared_ptr<const SerializeFn> serialize_fn_;
  std::shared_ptr<const DeserializeFn> deserialize_fn_;
  std::shared_ptr<const malloc_trim::GarbageCollector> garbage_collector_ =
      std::make_shared<malloc_trim::NoInterpreterCollector>();
  InstanceTypeProbe probe_;

  // The receiving ends and the listener wait here until run takes them.
  std::unique_ptr<comm::Listener> listener_;
  runtime::Sender<OutboundMessage> outbound_tx_;
  runtime::Receiver<OutboundMessage> outbound_rx_;
  TaskSender task_tx_;
  TaskReceiver task_rx_;
  runtime::Sender<Kick> io_check_tx_;
  runtime::Receiver<Kick> io_check_rx_;
  runtime::Sender<Kick> stop_tx_;
  runtime::Receiver<Kick> stop_rx_;
  runtime::Sender<spill::SpillResult> spill_result_tx_;
  runtime::Receiver<spill::SpillResult> spill_result_rx_;
  runtime::Sender<spill::UnspillResult> unspill_result_tx_;
  runtime::Receiver<spill::UnspillResult> unspill_result_rx_;

  const std::shared_ptr<WorkerIoMetrics> shared_metrics_ = std::make_shared<WorkerIoMetrics>();
  std::shared_ptr<PeerTransfers> peer_transfers_;
  const std::unique_ptr<ClientReadBudget> client_reads_;
  // Built with the worker; its stages run from then on.
  std::optional<spill::SpillPipeline> spill_pipeline_;
  // Built by run, with the deserializer installed by then.
  std::optional<spill::UnspillPipeline> unspill_pipeline_;
  // Made with the stop queue, in the constructor.
  std::optional<StopSignal> stop_;
  // Made with the worker, after the pipelines it hands instructions to.
  std::optional<Dispatcher> dispatcher_;
  // Made with the worker and again whenever the callbacks change.
  std::optional<TransferPorts> transfer_ports_;

  std::optional<SpillLock> spill_lock_;
};

// "Some(5)" / "None", the form the worker's log lines show optional values in.
std::string optional_text(const std::optional<std::uint64_t>& value);
// "Some(\"m5.large\")" / "None".
std::string optional_quoted(const std::optional<std::string>& value);

// The machine's physical memory in bytes (0 when unknown).
std::uint64_t total_physical_memory() noexcept;

}  // namespace zelkor::worker
