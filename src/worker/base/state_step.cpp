#include "worker/base/state_step.hpp"

#include <utility>

#include "core/base/clock.hpp"
#include "core/observe/tracing.hpp"

namespace zelkor::worker {

runtime::Async<core::Result<StepRemainder>> state_step(Stepper stepper, core::worker::WorkerInput input,
                                                       std::optional<EventSpan> span) {
  core::Result<StepRemainder> out;
  {
    // Uncontended (the usual case) the lock is taken without a wait's frames.
    std::optional<StateGuard> guard = stepper.state.try_lock();
    if (!guard) guard.emplace(co_await stepper.state.lock());
    std::optional<core::SpanGuard> event_span;
    if (span) event_span = core::span_with_key("worker.handle_event", span->trace_id, span->parent_span_id, span->key);
    out = core::worker::step(**guard, std::move(input), core::now_ns());
  }
  if (!out) {
    stepper.stop.fail(out.error());
    co_return out;
  }
  if (out->kick_io) stepper.io_check.send_now(Kick{});
  if (!out->instructions.empty() && !stepper.instructions.execute_at_once(out->instructions)) {
    auto execute = stepper.instructions.execute_instructions(std::exchange(out->instructions, {}));
    co_await std::move(execute);
  }
  co_return out;
}

}  // namespace zelkor::worker
