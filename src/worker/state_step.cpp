/*
 * Feeds one input to the state machine under the state lock and carries out what comes back after
 * the lock is released. Executing instructions may suspend, and holding the lock across that would
 * block other steps.
 */
#include "worker/state_step.hpp"

#include <utility>

#include "core/base/clock.hpp"
#include "core/observe/tracing.hpp"
#include "worker/worker.hpp"

namespace zelkor::worker {

runtime::Async<core::Result<StepRemainder>> state_step(Worker& worker, core::worker::WorkerInput input,
                                                      std::optional<EventSpan> span) {
  core::Result<StepRemainder> out;
  {
    // Uncontended (the usual case) the lock is taken without a wait's frames.
    std::optional<StateGuard> guard = worker.state()->try_lock();
    if (!guard) guard.emplace(co_await worker.state()->lock());
    std::optional<core::SpanGuard> event_span;
    // Opened after the lock is taken, so the span leaves out the wait for it.
    if (span) event_span = core::span_with_key("worker.handle_event", span->trace_id, span->parent_span_id, span->key);
    out = core::worker::step(**guard, std::move(input), core::now_ns());
  }
  if (!out) {
    worker.fail(out.error());
    co_return out;
  }
  if (out->kick_io) worker.io_check_tx().send_now(Kick{});
  if (!out->instructions.empty() && !worker.execute_at_once(out->instructions)) {
    // The exchange leaves an empty list in `out`, so the caller does not get instructions that
    // were already handed over here.
    auto execute = worker.execute_instructions(std::exchange(out->instructions, {}));
    co_await std::move(execute);
  }
  co_return out;
}

}  // namespace zelkor::worker
