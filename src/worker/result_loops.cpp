// The loops that take results back into the task state: task outcomes from
// the executor threads, spill and unspill outcomes from the pipelines, and
// the I/O check that starts spills and unspills.

#include <limits>
#include <utility>

#include "core/observe/log.hpp"
#include "core/observe/perf_counters.hpp"
#include "worker/base/state_step.hpp"
#include "worker/loop_bodies.hpp"

namespace zelkor::worker {

namespace {

namespace cw = core::worker;

void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

std::int64_t as_i64(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

}  // namespace

namespace {

// Outcomes taken into the state in one step at most.
constexpr std::size_t kMaxOutcomesPerStep = 64;

// The state's input for an outcome; an Erred one leaves its traceback in
// `traceback` for the log line of a failure that counts.
StepInput outcome_input(ExecuteResult& result, std::string& traceback) {
  EventSpan span{result.trace_id, result.parent_span_id, result.key};
  if (auto* done = std::get_if<Finished>(&result.outcome)) {
    return StepInput{cw::inputs::ExecutionFinished{.key = result.key,
                                                   .dispatch_id = result.dispatch_id,
                                                   .value = std::move(done->value),
                                                   .nbytes = as_i64(done->nbytes),
                                                   .thread_id = done->thread_id,
                                                   .startstops = std::move(done->startstops),
                                                   .trace_id = result.trace_id,
                                                   .parent_span_id = result.parent_span_id},
                     std::move(span)};
  }
  auto& erred = std::get<Erred>(result.outcome);
  traceback = erred.traceback;
  return StepInput{cw::inputs::ExecutionErred{.key = result.key,
                                              .dispatch_id = result.dispatch_id,
                                              .exception = std::move(erred.exception),
                                              .traceback = std::move(erred.traceback)},
                   std::move(span)};
}

}  // namespace

runtime::Async<void> result_loop(Stepper stepper, LoopInputs& in) {
  auto& perf = core::worker_perf();
  // Kept across bursts for their capacity.
  std::vector<ExecuteResult> results;
  std::vector<std::string> tracebacks;
  std::vector<StepInput> inputs;
  std::vector<StepRemainder> outs;
  for (;;) {
    auto first = co_await in.result_rx.recv();
    if (!first) co_return;
    // Outcomes that came meanwhile are one step with this one: one lock,
    // one carrying out of their instructions.
    results.clear();
    results.push_back(std::move(*first));
    while (results.size() < kMaxOutcomesPerStep) {
      auto more = in.result_rx.try_recv();
      if (!more) break;
      results.push_back(std::move(*more));
    }
    tracebacks.resize(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      tracebacks[i].clear();
      inputs.push_back(outcome_input(results[i], tracebacks[i]));
    }
    auto stepped = state_steps(stepper, inputs, outs);
    auto ok = co_await std::move(stepped);
    // Each remainder is the outcome of the result at its place; a failed
    // step ends the loop after those before it.
    for (std::size_t i = 0; i < outs.size(); ++i) {
      if (outs[i].fate != cw::OutcomeFate::Taken) continue;
      if (std::holds_alternative<Finished>(results[i].outcome)) {
        bump(perf.tasks_executed);
      } else {
        ZLOG_ERROR("execution", "Task {} failed:\n{}", results[i].key.view(), tracebacks[i]);
        bump(perf.tasks_failed);
      }
    }
    // Values nobody wants go here, after the lock; an interpreter object
    // takes the interpreter's lock itself to let go.
    outs.clear();
    results.clear();
    if (!ok) co_return;
  }
}

runtime::Async<void> unspill_loop(Stepper stepper, LoopInputs& in) {
  for (;;) {
    auto result = co_await in.unspill_result_rx.recv();
    if (!result) co_return;
    cw::inputs::UnspillOutcome input{.key = result->key,
                                     .value = std::move(result->result),
                                     .figures = {.logical_bytes = result->uncompressed_bytes,
                                                 .compressed_bytes = result->compressed_bytes,
                                                 .read_ns = result->read_ns,
                                                 .decompress_ns = result->decompress_ns,
                                                 .deserialize_ns = result->deserialize_ns,
                                                 .start_ns = result->start_ns,
                                                 .end_ns = result->end_ns}};
    auto stepped = state_step(stepper, std::move(input));
    auto out = co_await std::move(stepped);
    // The result's gauge is given back only now, once its value is held.
    result.reset();
    if (!out) co_return;
  }
}

runtime::Async<void> spill_loop(Stepper stepper, WorkerIoMetrics& metrics, LoopInputs& in) {
  for (;;) {
    auto result = co_await in.spill_result_rx.recv();
    if (!result) co_return;
    cw::inputs::SpillOutcome input{.key = std::move(result->key), .path = std::move(result->path), .written = {}};
    if (result->outcome) {
      const spill::SpillSuccess& s = *result->outcome;
      metrics.record_disk_write(s.compressed_bytes, s.write_ns);
      input.written = spill::spill_figures(s);
    } else {
      input.written = std::unexpected(std::move(result->outcome.error()));
    }
    auto stepped = state_step(stepper, std::move(input));
    auto out = co_await std::move(stepped);
    if (!out) co_return;
  }
}

runtime::Async<void> io_check_loop(Stepper stepper, LoopInputs& in) {
  for (;;) {
    auto kick = co_await in.io_check_rx.recv();
    if (!kick) co_return;
    // A burst of kicks costs one check.
    while (in.io_check_rx.try_recv()) {
    }
    auto stepped = state_step(stepper, cw::inputs::IoCheck{});
    auto out = co_await std::move(stepped);
    if (!out) co_return;
  }
}

runtime::Async<void> stop_loop(LoopInputs& in) {
  co_await in.stop_rx.recv();
  ZLOG_INFO("lifecycle", "Worker {} asked to stop", in.address.view());
}

}  // namespace zelkor::worker
