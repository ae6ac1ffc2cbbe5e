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

runtime::Async<void> result_loop(Stepper stepper, LoopInputs& in) {
  auto& perf = core::worker_perf();
  for (;;) {
    auto result = co_await in.result_rx.recv();
    if (!result) co_return;
    EventSpan span{result->trace_id, result->parent_span_id, result->key};
    if (auto* done = std::get_if<Finished>(&result->outcome)) {
      cw::inputs::ExecutionFinished input{.key = result->key,
                                          .dispatch_id = result->dispatch_id,
                                          .value = std::move(done->value),
                                          .nbytes = as_i64(done->nbytes),
                                          .thread_id = done->thread_id,
                                          .startstops = std::move(done->startstops),
                                          .trace_id = result->trace_id,
                                          .parent_span_id = result->parent_span_id};
      auto stepped = state_step(stepper, std::move(input), std::move(span));
      auto out = co_await std::move(stepped);
      if (!out) co_return;
      if (out->fate == cw::OutcomeFate::Taken) bump(perf.tasks_executed);
      // A value nobody wants goes here, after the lock; an interpreter
      // object takes the interpreter's lock itself to let go.
      out->unused_value.reset();
    } else {
      auto& erred = std::get<Erred>(result->outcome);
      const std::string traceback = erred.traceback;
      cw::inputs::ExecutionErred input{.key = result->key,
                                       .dispatch_id = result->dispatch_id,
                                       .exception = std::move(erred.exception),
                                       .traceback = std::move(erred.traceback)};
      auto stepped = state_step(stepper, std::move(input), std::move(span));
      auto out = co_await std::move(stepped);
      if (!out) co_return;
      if (out->fate == cw::OutcomeFate::Taken) {
        ZLOG_ERROR("execution", "Task {} failed:\n{}", result->key.view(), traceback);
        bump(perf.tasks_failed);
      }
    }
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
