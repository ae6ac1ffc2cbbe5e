#include "worker/loops.hpp"

#include <utility>
#include <vector>

#include "runtime/race.hpp"
#include "worker/death_dump/sigterm_loop.hpp"
#include "worker/heartbeat/heartbeat_loop.hpp"
#include "worker/loop_bodies.hpp"
#include "worker/transfer/peer_transfers.hpp"

namespace zelkor::worker {

namespace {

// The heartbeat's parts of the worker, and the run's trim settings.
heartbeat::HeartbeatInputs heartbeat_inputs(const LoopParts& parts, const LoopInputs& in) {
  return heartbeat::HeartbeatInputs{.stepper = parts.stepper,
                                    .shared_metrics = parts.shared_metrics,
                                    .outbound_tx = parts.outbound_tx,
                                    .address = in.address,
                                    .nthreads = in.nthreads,
                                    .collector = parts.collector,
                                    .trim_settings = in.trim_settings};
}

}  // namespace

runtime::Async<void> race_worker_loops(const LoopParts& parts, LoopInputs& in) {
  const Stepper& stepper = parts.stepper;
  std::vector<runtime::Async<void>> loops;
  loops.push_back(scheduler_loop(*parts.ports, *parts.peer_transfers, in));
  loops.push_back(peer_loop(parts.ports, parts.peer_transfers, in));
  loops.push_back(sender_loop(parts.client_reads, in));
  loops.push_back(result_loop(stepper, in));
  loops.push_back(unspill_loop(stepper, in));
  loops.push_back(spill_loop(stepper, *parts.shared_metrics, in));
  loops.push_back(heartbeat::heartbeat_loop(heartbeat_inputs(parts, in)));
  loops.push_back(io_check_loop(stepper, in));
  // Never ends the race but by ending the process; puts the SIGTERM handling
  // it found back when it is cancelled. A network worker's only.
  loops.push_back(death_dump::sigterm_dump_loop(parts.networked, in.address, parts.state, parts.shared_metrics));
  loops.push_back(stop_loop(in));
  co_await runtime::race(std::move(loops));
}

}  // namespace zelkor::worker
