/*
 * Puts messages on the queue to the scheduler and counts them as sent at that moment, before they
 * are written. Both functions own their message and move it into the queue. A TaskFinished is
 * taken apart into its record, while other messages keep their form.
 */
#include "worker/base/outbound.hpp"

#include <atomic>
#include <utility>

#include "core/observe/perf_counters.hpp"

namespace zelkor::worker {

void queue_for_scheduler(const runtime::Sender<OutboundMessage>& outbound, core::SchedulerMessage message) {
  core::worker_perf().messages_sent.fetch_add(1, std::memory_order_relaxed);
  if (auto* done = std::get_if<core::to_scheduler::TaskFinished>(&message)) {
    core::TaskFinishedSpec spec{.key = std::move(done->key),
                                .nbytes = done->nbytes,
                                .trace_ctx = done->trace_ctx,
                                .thread_id = done->thread_id,
                                .startstops = std::move(done->startstops),
                                .released_keys = std::move(done->released_keys)};
    outbound.send_now(OutboundMessage(std::move(spec)));
    // The key and the lists were moved out above, so going on would queue a second, emptied
    // message.
    return;
  }
  outbound.send_now(OutboundMessage(std::move(message)));
}

void queue_for_client(const runtime::Sender<OutboundMessage>& outbound, core::DataForClientSpec value) {
  core::worker_perf().messages_sent.fetch_add(1, std::memory_order_relaxed);
  outbound.send_now(OutboundMessage(std::move(value)));
}

}  // namespace zelkor::worker
