#include "worker/loops.hpp"

#include <utility>
#include <vector>

#include "runtime/race.hpp"
#include "worker/death_dump/sigterm_loop.hpp"
#include "worker/heartbeat/heartbeat_loop.hpp"
#include "worker/loop_bodies.hpp"
#include "worker/worker.hpp"

namespace zelkor::worker {

namespace {

// The heartbeat's parts of the worker, and the run's trim settings.
heartbeat::HeartbeatInputs heartbeat_inputs(Worker& worker, const LoopInputs& in) {
  return heartbeat::HeartbeatInputs{.stepper = worker.stepper(),
                                    .shared_metrics = worker.shared_metrics(),
                                    .outbound_tx = worker.outbound_tx(),
                                    .address = in.address,
                                    .nthreads = in.nthreads,
                                    .collector = worker.garbage_collector(),
                                    .trim_settings = in.trim_settings};
}

}  // namespace

runtime::Async<void> race_worker_loops(Worker& worker, LoopInputs& in) {
  const Stepper stepper = worker.stepper();
  const std::shared_ptr<const TransferPorts> ports = worker.transfer_ports();
  std::vector<runtime::Async<void>> loops;
  loops.push_back(scheduler_loop(*ports, worker.peer_transfers(), in));
  loops.push_back(peer_loop(ports, worker.shared_peer_transfers(), in));
  loops.push_back(sender_loop(worker.client_reads(), in));
  loops.push_back(result_loop(stepper, in));
  loops.push_back(unspill_loop(stepper, in));
  loops.push_back(spill_loop(stepper, *worker.shared_metrics(), in));
  loops.push_back(heartbeat::heartbeat_loop(heartbeat_inputs(worker, in)));
  loops.push_back(io_check_loop(stepper, in));
  // Never ends the race but by ending the process; puts the SIGTERM handling
  // it found back when it is cancelled. A network worker's only.
  loops.push_back(
      death_dump::sigterm_dump_loop(worker.networked(), in.address, worker.state(), worker.shared_metrics()));
  loops.push_back(stop_loop(in));
  co_await runtime::race(std::move(loops));
}

}  // namespace zelkor::worker
