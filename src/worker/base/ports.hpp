#pragma once
// The narrow interfaces through which a running worker's loops, its
// instruction dispatch and its heartbeat reach each other. worker.cpp
// assembles them; the loops depend on these, never on the Worker.
//
// - Kick: an empty message, a wake-up.
// - StopSignal: asks the worker's loops to end, and keeps the first fatal
//   state error, which run then returns.
// - InstructionRunner: carries out a state step's instructions.
// - Stepper: what a state step reaches (see state_step.hpp).
// - TransferPorts: what the peer transfers, the peer loop and the scheduler
//   loop reach (values to push and land, the queue to the scheduler).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "comm/comm.hpp"
#include "core/base/error.hpp"
#include "core/base/types.hpp"
#include "core/worker/instructions.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"
#include "worker/base/callbacks.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/base/outbound.hpp"
#include "worker/base/state_cell.hpp"

namespace zelkor::worker {

using Kick = std::monostate;

class StopSignal {
 public:
  StopSignal(core::WorkerAddress address, runtime::Sender<Kick> stop)
      : address_(std::move(address)), stop_(std::move(stop)) {}
  // Ends a running worker's loops soon (or the next run's at once). Safe
  // from any thread.
  void request_stop() const { stop_.send_now(Kick{}); }
  // The state refused a step for good: logged, kept (the first one only)
  // and the worker asked to stop. On the worker's loop.
  void fail(core::Error error);
  const std::optional<core::Error>& fatal_error() const noexcept { return fatal_; }

 private:
  const core::WorkerAddress address_;
  const runtime::Sender<Kick> stop_;
  std::optional<core::Error> fatal_;
};

class InstructionRunner {
 public:
  virtual ~InstructionRunner() = default;
  // Carries out one state step's instructions, on the worker's loop and
  // without the state lock held (it takes the lock itself): every other
  // kind in list order, then every Unspill, then every SpillToDisk.
  // Failures are logged, reported to the scheduler or turned into pipeline
  // results; nothing is returned.
  virtual runtime::Async<void> execute_instructions(core::worker::Instructions instructions) = 0;
  // The same for a list that needs no waiting (no value sent to a client,
  // no spill or unspill), carried out at once and emptied: true. Any other
  // list is left as it is: false.
  virtual bool execute_at_once(core::worker::Instructions& instructions) = 0;
  // Whether execute_at_once would take the list.
  virtual bool at_once(const core::worker::Instructions& instructions) const = 0;
};

// References only, passed by value: every part outlives the loops.
struct Stepper {
  WorkerStateCell& state;
  // Wakes the I/O-check loop.
  const runtime::Sender<Kick>& io_check;
  InstructionRunner& instructions;
  StopSignal& stop;
};

// Fixed once the worker runs (the callbacks are installed before).
struct TransferPorts {
  // A landing is a state step.
  Stepper stepper;
  // A push reads the values it sends from here.
  std::shared_ptr<WorkerStateCell> state;
  std::shared_ptr<comm::Transport> peer_transport;
  std::shared_ptr<WorkerIoMetrics> metrics;
  runtime::Sender<OutboundMessage> outbound;
  // Also the sending address of pushes.
  core::WorkerAddress address;
  std::shared_ptr<const SerializeFn> serialize;
  std::shared_ptr<const DeserializeFn> deserialize;
};

}  // namespace zelkor::worker
