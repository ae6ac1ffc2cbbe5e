#pragma once
// One state step, the way every loop of a running worker changes its task
// state: lock the state, apply one input through the core's driver, unlock,
// kick the I/O-check loop when the step asks for it, and only then carry out
// the step's instructions. A fatal error of the state stops the worker
// (StopSignal::fail) and is returned.

#include <cstdint>
#include <optional>
#include <vector>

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

// One input of state_steps, with its span.
struct StepInput {
  core::worker::WorkerInput input;
  std::optional<EventSpan> span;
};

// Several inputs that came together (a burst of task outcomes, the requests
// of one read from the scheduler) in as few steps as they allow: applied in
// order under one lock, then the instructions of all of them carried out in
// that order. An input with an instruction that has to wait (a value sent to
// a client, a spill or unspill) ends a step, so that those instructions are
// carried out before the next input is applied, as with one state_step per
// input. `inputs` is emptied; `outs` gets the remainders in the inputs'
// order, their instructions taken (both keep their capacity for the caller's
// next burst). A fatal error stops the worker as in state_step, after the
// instructions of the inputs applied before it are carried out.
runtime::Async<core::Result<void>> state_steps(Stepper stepper, std::vector<StepInput>& inputs,
                                               std::vector<StepRemainder>& outs);

}  // namespace zelkor::worker
