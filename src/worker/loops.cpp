#include "worker/loops.hpp"

#include <vector>

#include "runtime/race.hpp"
#include "worker/death_dump/sigterm_loop.hpp"
#include "worker/heartbeat/worker_heartbeat.hpp"
#include "worker/loop_bodies.hpp"
#include "worker/worker.hpp"

namespace zelkor::worker {

runtime::Async<void> race_worker_loops(Worker& worker, LoopInputs& in) {
  std::vector<runtime::Async<void>> loops;
  loops.push_back(scheduler_loop(worker, in));
  loops.push_back(peer_loop(worker, in));
  loops.push_back(sender_loop(worker, in));
  loops.push_back(result_loop(worker, in));
  loops.push_back(unspill_loop(worker, in));
  loops.push_back(spill_loop(worker, in));
  loops.push_back(heartbeat::worker_heartbeat_loop(worker, in));
  loops.push_back(io_check_loop(worker, in));
  // Never ends the race but by ending the process; puts the SIGTERM handling
  // it found back when it is cancelled. A network worker's only.
  loops.push_back(
      death_dump::sigterm_dump_loop(worker.networked(), in.address, worker.state(), worker.shared_metrics()));
  loops.push_back(stop_loop(worker, in));
  co_await runtime::race(std::move(loops));
}

}  // namespace zelkor::worker
