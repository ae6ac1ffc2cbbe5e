#include "worker/base/state_step.hpp"

#include <algorithm>
#include <utility>

#include "core/base/clock.hpp"
#include "core/observe/tracing.hpp"

namespace zelkor::worker {

namespace {

// After the lock: the I/O kick, and the instructions when none of them has
// to wait (the usual case); false leaves them for execute_instructions.
bool finish_at_once(Stepper& stepper, bool kick_io, core::worker::Instructions& instructions) {
  if (kick_io) stepper.io_check.send_now(Kick{});
  return instructions.empty() || stepper.instructions.execute_at_once(instructions);
}

core::Result<StepRemainder> apply(WorkerStateData& state, core::worker::WorkerInput&& input,
                                  const std::optional<EventSpan>& span) {
  std::optional<core::SpanGuard> event_span;
  if (span) event_span = core::span_with_key("worker.handle_event", span->trace_id, span->parent_span_id, span->key);
  return core::worker::step(state, std::move(input), core::now_ns());
}

// Adds a step's instructions to those gathered before, growing the list by
// doubling rather than to the exact size each time.
void gather(core::worker::Instructions& all, core::worker::Instructions&& more) {
  if (all.empty()) {
    all = std::move(more);
    return;
  }
  const std::size_t needed = all.size() + more.size();
  if (needed > all.capacity()) all.reserve(std::max(needed, 2 * all.capacity()));
  for (auto& instruction : more) all.push_back(std::move(instruction));
}

// Applies inputs from `next` on until one has an instruction that waits (it
// is the last applied) or fails (its error is returned), gathering their
// instructions and remainders. A plain function: what it holds stays out of
// the coroutine's frame.
std::optional<core::Error> apply_run(const Stepper& stepper, WorkerStateData& state, std::vector<StepInput>& inputs,
                                     std::size_t& next, std::vector<StepRemainder>& outs,
                                     core::worker::Instructions& instructions, bool& kick_io) {
  while (next < inputs.size()) {
    StepInput& in = inputs[next++];
    core::Result<StepRemainder> out = apply(state, std::move(in.input), in.span);
    if (!out) return std::move(out.error());
    kick_io = kick_io || out->kick_io;
    const bool waits = !stepper.instructions.at_once(out->instructions);
    gather(instructions, std::exchange(out->instructions, {}));
    outs.push_back(std::move(*out));
    if (waits) break;
  }
  return std::nullopt;
}

}  // namespace

runtime::Async<core::Result<StepRemainder>> state_step(Stepper stepper, core::worker::WorkerInput input,
                                                       std::optional<EventSpan> span) {
  core::Result<StepRemainder> out;
  {
    // Uncontended (the usual case) the lock is taken without a wait's frames.
    std::optional<StateGuard> guard = stepper.state.try_lock();
    if (!guard) guard.emplace(co_await stepper.state.lock());
    out = apply(**guard, std::move(input), span);
  }
  if (!out) {
    stepper.stop.fail(out.error());
    co_return out;
  }
  if (!finish_at_once(stepper, out->kick_io, out->instructions)) {
    auto execute = stepper.instructions.execute_instructions(std::exchange(out->instructions, {}));
    co_await std::move(execute);
  }
  co_return out;
}

runtime::Async<core::Result<void>> state_steps(Stepper stepper, std::vector<StepInput>& inputs,
                                               std::vector<StepRemainder>& outs) {
  outs.clear();
  core::worker::Instructions instructions;
  std::optional<core::Error> failed;
  std::size_t next = 0;
  while (next < inputs.size() && !failed) {
    bool kick_io = false;
    {
      std::optional<StateGuard> guard = stepper.state.try_lock();
      if (!guard) guard.emplace(co_await stepper.state.lock());
      failed = apply_run(stepper, **guard, inputs, next, outs, instructions, kick_io);
    }
    if (failed) stepper.stop.fail(*failed);
    if (!finish_at_once(stepper, kick_io, instructions)) {
      auto execute = stepper.instructions.execute_instructions(std::exchange(instructions, {}));
      co_await std::move(execute);
    }
    instructions.clear();
  }
  inputs.clear();
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return core::Result<void>{};
}

}  // namespace zelkor::worker
