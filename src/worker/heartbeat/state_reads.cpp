/*
 * Answers two questions by testing which of the state's collections are empty.
 */
#include "worker/heartbeat/state_reads.hpp"

namespace zelkor::worker::heartbeat {

bool is_idle(WorkerStateView state) {
  return state.ready().empty() && state.executing().empty() && state.waiting().empty() &&
         state.waiting_on_disk().empty();
}

// Independent of is_idle: both are true when only disk transfers remain.
bool io_in_flight(WorkerStateView state) {
  return !state.spilling().empty() || !state.unspilling().empty() || !state.receiving_to_disk().empty();
}

}  // namespace zelkor::worker::heartbeat
