#pragma once
// The heartbeat loop of a running worker, as the loop race starts it: the
// worker's state, shared metrics, queues and garbage collector, and the trim
// settings read from the environment now.

#include "runtime/async.hpp"

namespace zelkor::worker {
class Worker;
struct LoopInputs;
}  // namespace zelkor::worker

namespace zelkor::worker::heartbeat {

runtime::Async<void> worker_heartbeat_loop(Worker& worker, const LoopInputs& in);

}  // namespace zelkor::worker::heartbeat
