/*
 * Walks the retained events in log order and lets a later failure of a key overwrite the earlier
 * one, so the last worker remains.
 */
#include "scheduler/observability/erred_events.hpp"

#include <variant>

namespace zelkor::scheduler::observability {

core::TextMap<core::WorkerAddress> latest_erred_worker(core::scheduler::SchedulerStateView state) {
  core::TextMap<core::WorkerAddress> out;
  for (const core::scheduler::Event& e : state.events().events()) {
    if (const auto* erred = std::get_if<core::scheduler::ev::TaskErred>(&e.kind)) out[erred->key] = erred->worker;
  }
  return out;
}

}  // namespace zelkor::scheduler::observability
