#pragma once
// One state step, the way every loop of a running worker changes its task
// state: lock the state, apply one input through the core's driver, unlock,
// kick the I/O-check loop when the step asks for it, and only then carry out
// the step's instructions. A fatal error of the state stops the worker
// (StopSignal::fail) and is returned.

#include <cstdint>
#include <optional>

#include "core/base/error.hpp"
#include "core/base/types.hpp"
#include "core/worker/driver.hpp"
#include "runtime/async.hpp"
#include "worker/base/ports.hpp"

namespace zelkor::worker {

// The span "worker.handle_event" around the input's application.
struct EventSpan {
  std::uint64_t trace_id = 0;
  std::uint64_t parent_span_id = 0;
  core::TaskKey key;
};

// What remains of the step once its instructions are carried out.
using StepRemainder = core::worker::StepResult;

runtime::Async<core::Result<StepRemainder>> state_step(Stepper stepper, core::worker::WorkerInput input,
                                                       std::optional<EventSpan> span = std::nullopt);

}  // namespace zelkor::worker
