#include "worker/loops.hpp"

#include <vector>

#include "core/observe/log.hpp"
#include "runtime/race.hpp"
#include "worker/worker.hpp"

namespace zelkor::worker {

namespace {

// Ends when the scheduler connection fails or the scheduler closes the
// worker.
runtime::Async<void> scheduler_connection_loop(LoopInputs& in) {
  for (;;) {
    auto received = co_await in.scheduler_comm->recv();
    if (!received) {
      ZLOG_WARN("lifecycle", "Worker {} lost scheduler connection, shutting down: {}", in.address.view(),
                received.error().to_text());
      co_return;
    }
    const auto* to_worker = std::get_if<core::ToWorker>(&*received);
    if (!to_worker) {
      ZLOG_WARN("zelkor_worker::dispatch", "Worker received non-worker message");
      continue;
    }
    if (const auto* close = std::get_if<core::to_worker::Close>(&to_worker->msg)) {
      ZLOG_INFO("lifecycle", "Worker received close request: {}", close->reason);
      co_return;
    }
    ZLOG_DEBUG("zelkor_worker::loops", "Worker {} has no handler for this scheduler message; dropped",
               in.address.view());
  }
}

runtime::Async<void> stop_loop(LoopInputs& in) {
  co_await in.stop_rx.recv();
  ZLOG_INFO("lifecycle", "Worker {} asked to stop", in.address.view());
}

}  // namespace

runtime::Async<void> race_worker_loops(Worker&, LoopInputs& in) {
  std::vector<runtime::Async<void>> loops;
  loops.push_back(scheduler_connection_loop(in));
  loops.push_back(stop_loop(in));
  co_await runtime::race(std::move(loops));
}

}  // namespace zelkor::worker
