/*
 * Gathers what the heartbeat loop needs from the worker and starts that loop. It is a plain
 * function, not a coroutine: the inputs are filled in during the call, and the caller gets the
 * loop's own Async.
 */
#include "worker/heartbeat/worker_heartbeat.hpp"

#include <utility>

#include "worker/dispatch.hpp"
#include "worker/heartbeat/heartbeat_loop.hpp"
#include "worker/loops.hpp"
#include "worker/worker.hpp"

namespace zelkor::worker::heartbeat {

runtime::Async<void> worker_heartbeat_loop(Worker& worker, const LoopInputs& in) {
  HeartbeatInputs inputs;
  inputs.state = worker.state();
  inputs.shared_metrics = worker.shared_metrics();
  inputs.outbound_tx = worker.outbound_tx();
  inputs.io_check_tx = worker.io_check_tx();
  inputs.address = in.address;
  inputs.nthreads = in.nthreads;
  // The callback owns its two senders and runs a list in the order given, without execution_order.
  inputs.carry_out = [tasks = worker.task_tx(), outbound = worker.outbound_tx()](core::worker::Instructions list) {
    for (auto& instruction : list) dispatch::execute_common_instruction(tasks, outbound, std::move(instruction));
  };
  inputs.collector = worker.garbage_collector();
  inputs.trim_settings = malloc_trim::TrimSettings::from_env();
  return heartbeat_loop(std::move(inputs));
}

}  // namespace zelkor::worker::heartbeat
