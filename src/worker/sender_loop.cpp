// The sender loop: everything the worker tells the scheduler leaves here, in
// batches of at most 20, completions and client values merged per run.

#include <algorithm>
#include <optional>
#include <utility>

#include "core/observe/log.hpp"
#include "core/observe/perf_counters.hpp"
#include "core/observe/tracing.hpp"
#include "worker/loop_bodies.hpp"

namespace zelkor::worker {

namespace ts = core::to_scheduler;

std::vector<core::Message> fold_outbound(std::vector<OutboundMessage>& queued, const core::WorkerAddress& worker) {
  std::vector<core::Message> out;
  out.reserve(queued.size());
  std::optional<ts::TasksFinished> finished;
  std::optional<ts::DataForClients> values;
  auto flush = [&] {
    if (finished) out.emplace_back(core::ToScheduler{core::SchedulerMessage(std::move(*finished))});
    if (values) out.emplace_back(core::ToScheduler{core::SchedulerMessage(std::move(*values))});
    finished.reset();
    values.reset();
  };
  for (OutboundMessage& m : queued) {
    if (auto* done = std::get_if<core::TaskFinishedSpec>(&m)) {
      if (values) flush();
      if (!finished) {
        finished.emplace(ts::TasksFinished{.worker = worker, .tasks = {}});
        // Room for the rest of the batch at once, not grown a task at a time.
        finished->tasks.reserve(queued.size() - static_cast<std::size_t>(&m - queued.data()));
      }
      finished->tasks.push_back(std::move(*done));
    } else if (auto* value = std::get_if<core::DataForClientSpec>(&m)) {
      if (finished) flush();
      if (!values) {
        values.emplace();
        values->data.reserve(queued.size() - static_cast<std::size_t>(&m - queued.data()));
      }
      values->data.push_back(std::move(*value));
    } else if (auto* message = std::get_if<core::SchedulerMessage>(&m)) {
      flush();
      out.emplace_back(core::ToScheduler{std::move(*message)});
    }
  }
  flush();
  queued.clear();
  return out;
}

namespace {

bool carries_client_values(const std::vector<core::Message>& batch) {
  for (const core::Message& m : batch) {
    const auto* to = std::get_if<core::ToScheduler>(&m);
    if (to && std::holds_alternative<ts::DataForClients>(to->msg)) return true;
  }
  return false;
}

}  // namespace

runtime::Async<void> sender_loop(ClientReadBudget& client_reads, LoopInputs& in) {
  // Kept across batches for its capacity.
  std::vector<OutboundMessage> queued;
  for (;;) {
    auto first = co_await in.outbound_rx.recv();
    if (!first) co_return;
    queued.reserve(std::min(in.outbound_rx.size() + 1, kMaxSchedulerBatch));
    // The markers of reads for clients are no messages: they take no room
    // in the batch.
    std::size_t messages = std::holds_alternative<ClientReadDone>(*first) ? 0 : 1;
    queued.push_back(std::move(*first));
    while (messages < kMaxSchedulerBatch) {
      auto more = in.outbound_rx.try_recv();
      if (!more) break;
      if (!std::holds_alternative<ClientReadDone>(*more)) ++messages;
      queued.push_back(std::move(*more));
    }
    std::uint64_t read_for_clients = 0;
    for (const OutboundMessage& m : queued) {
      if (const auto* done = std::get_if<ClientReadDone>(&m)) read_for_clients += done->bytes;
    }
    std::vector<core::Message> batch = fold_outbound(queued, in.address);
    if (batch.empty()) {
      client_reads.give_back(read_for_clients);
      continue;
    }
    std::optional<core::SpanGuard> span;
    if (core::tracing_enabled() && carries_client_values(batch)) span = core::open_span("worker.send_data_to_scheduler");
    core::worker_perf().wire_sends_to_scheduler.fetch_add(1, std::memory_order_relaxed);
    auto send = in.scheduler_comm->send_batch(std::move(batch));
    auto sent = co_await std::move(send);
    span.reset();
    // Written (or failed for good): the values no longer take up memory.
    client_reads.give_back(read_for_clients);
    if (!sent) {
      ZLOG_WARN("lifecycle", "worker {} failed to send scheduler messages; closing scheduler connection: {}",
                in.address.view(), sent.error().debug_text());
      in.scheduler_comm->close();
      co_return;
    }
  }
}

}  // namespace zelkor::worker
