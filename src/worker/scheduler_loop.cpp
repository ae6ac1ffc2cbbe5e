// The scheduler loop: reads the scheduler's requests one at a time and
// handles each in full before reading the next.

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "comm/data_frame.hpp"
#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "core/observe/perf_counters.hpp"
#include "core/observe/tracing.hpp"
#include "worker/base/state_step.hpp"
#include "worker/loop_bodies.hpp"

namespace zelkor::worker {

namespace {

namespace tw = core::to_worker;
namespace cw = core::worker;

void count_one(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// `note`, when given, goes after the entries found (they are oldest first).
runtime::Async<void> answer_logs(const TransferPorts& w, const tw::QueryLogs& q,
                                 std::optional<core::LogEntry> note = std::nullopt) {
  core::to_scheduler::LogsResponse reply;
  reply.query_id = q.query_id;
  reply.worker = w.address;
  {
    auto st = co_await w.state->lock();
    core::LogFilter filter;
    // Codes above Error count as Error; no code means every level.
    if (q.min_level) {
      filter.min_level = static_cast<core::LogLevel>(std::min<std::uint8_t>(*q.min_level, 4));
    }
    filter.target_contains = q.target_contains;
    filter.since_ns = q.since_ns;
    filter.limit = q.limit;
    reply.logs = st->view().log_buffer().query(filter);
    reply.total_in_buffer = st->view().log_buffer().total_added();
    ZLOG_TRACE("zelkor_worker::dispatch", "QueryLogs: returning {} entries from buffer of {}", reply.logs.size(),
               st->view().log_buffer().size());
  }
  if (note) reply.logs.push_back(std::move(*note));
  w.outbound.send_now(OutboundMessage(core::SchedulerMessage(std::move(reply))));
}

void answer_spans(const TransferPorts& w, const tw::QuerySpans& q) {
  core::SpanQueryResult found = core::query_spans(q.filter);
  ZLOG_TRACE("zelkor_worker::dispatch", "QuerySpans: returning {} spans from buffer of {}", found.spans.size(),
             found.total);
  core::to_scheduler::SpansResponse reply;
  reply.query_id = q.query_id;
  reply.worker = w.address;
  reply.total_in_buffer = found.total;
  reply.spans.reserve(found.spans.size());
  for (const core::SpanEvent& span : found.spans) reply.spans.push_back(core::to_wire(span));
  w.outbound.send_now(OutboundMessage(core::SchedulerMessage(std::move(reply))));
}

// A request whose frame arrived whole but did not decode. A query is
// answered, a logs query with the failure as its one entry and a spans
// query with no span, and the worker reads on. Any other request may have
// changed what the scheduler takes this worker to hold, so the worker
// leaves, and the scheduler recovers as for any lost worker. Whether it
// reads on.
runtime::Async<bool> answer_unreadable(const TransferPorts& w, const comm::UnreadableMessage& unreadable) {
  const std::string why = unreadable.error.to_text();
  const auto* to_worker = std::get_if<core::ToWorker>(&unreadable.partial);
  const auto* logs = to_worker ? std::get_if<tw::QueryLogs>(&to_worker->msg) : nullptr;
  const auto* spans = to_worker ? std::get_if<tw::QuerySpans>(&to_worker->msg) : nullptr;
  if (!logs && !spans) {
    ZLOG_ERROR("lifecycle", "Worker {} could not read a request from the scheduler, shutting down: {}",
               w.address.view(), why);
    co_return false;
  }
  const std::string text = fmt::format("Could not read a {} request from the scheduler: {}",
                                       logs ? "QueryLogs" : "QuerySpans", why);
  ZLOG_ERROR("zelkor_worker::dispatch", "{}", text);
  if (spans) {
    tw::QuerySpans none{spans->query_id, {}};
    none.filter.limit = 0;
    answer_spans(w, none);
    co_return true;
  }
  tw::QueryLogs none;
  none.query_id = logs->query_id;
  none.limit = 0;
  core::LogEntry note{core::now_ns(), core::LogLevel::Error, "zelkor_worker::dispatch", text,
                      core::LogSourceWorker{w.address}};
  auto answer = answer_logs(w, none, std::move(note));
  co_await std::move(answer);
  co_return true;
}

runtime::Async<void> receive_data(const TransferPorts& w, PeerTransfers& transfers, tw::ReceiveData data,
                                  transfer::InboundShare in_flight) {
  transfer::ReceivedBatch batch;
  batch.received_ns = core::now_ns();
  std::uint64_t bytes = 0;
  for (const auto& entry : data.keys) bytes += transfer::serialized_size(entry.value);
  w.metrics->bytes_received.fetch_add(bytes, std::memory_order_relaxed);
  batch.values = std::move(data.keys);
  batch.from_worker = std::move(data.from_worker);
  batch.send_start_ns = data.send_start_ns;
  batch.write_start_ns = data.write_start_ns;
  batch.in_flight = std::move(in_flight);
  auto land = transfers.land(w, std::move(batch));
  co_await std::move(land);
}

}  // namespace

namespace {

// The state's input for a request the task state takes; nothing for the
// requests the loop answers itself (the message is then left as it is).
std::optional<cw::WorkerInput> state_input(core::WorkerMessage& message) {
  return std::visit(
      [](auto&& m) -> std::optional<cw::WorkerInput> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, tw::Close> || std::is_same_v<T, tw::ReceiveData> ||
                      std::is_same_v<T, tw::QueryLogs> || std::is_same_v<T, tw::QuerySpans>) {
          return std::nullopt;
        } else {
          return cw::WorkerInput(cw::inputs::SchedulerRequest{std::move(m)});
        }
      },
      message.as_variant());
}

}  // namespace

runtime::Async<bool> handle_message(const TransferPorts& w, PeerTransfers& transfers, core::WorkerMessage message,
                                    transfer::InboundShare in_flight) {
  if (auto input = state_input(message)) {
    // A fatal error has stopped the worker already (see state_step).
    auto stepped = state_step(w.stepper, std::move(*input));
    (void)co_await std::move(stepped);
    co_return false;
  }
  if (auto* close = std::get_if<tw::Close>(&message)) {
    ZLOG_INFO("lifecycle", "Worker received close request: {}", close->reason);
    co_return true;
  }
  if (auto* data = std::get_if<tw::ReceiveData>(&message)) {
    auto land = receive_data(w, transfers, std::move(*data), std::move(in_flight));
    co_await std::move(land);
  } else if (auto* logs = std::get_if<tw::QueryLogs>(&message)) {
    auto answer = answer_logs(w, *logs);
    co_await std::move(answer);
  } else if (auto* spans = std::get_if<tw::QuerySpans>(&message)) {
    answer_spans(w, *spans);
  }
  co_return false;
}

namespace {

// Requests taken into the state in one step at most.
constexpr std::size_t kMaxRequestsPerStep = 64;

// The request a raw message carries for the state, when it carries one.
std::optional<cw::WorkerInput> buffered_state_input(comm::CommResult<comm::RawMessage>& raw) {
  if (!raw) return std::nullopt;
  auto* message = std::get_if<core::Message>(&*raw);
  auto* to_worker = message ? std::get_if<core::ToWorker>(message) : nullptr;
  return to_worker ? state_input(to_worker->msg) : std::nullopt;
}

void count_received(core::WorkerPerf& perf) {
  count_one(perf.wire_recv_from_scheduler);
  count_one(perf.wire_batches_recv_from_scheduler);
  count_one(perf.messages_received);
}

}  // namespace

runtime::Async<void> scheduler_loop(const TransferPorts& w, PeerTransfers& transfers, LoopInputs& in) {
  auto& perf = core::worker_perf();
  // A message read from the buffer behind a run of state requests that
  // does not join their step: handled next.
  std::optional<comm::CommResult<comm::RawMessage>> carried;
  // Kept across reads for their capacity.
  std::vector<StepInput> inputs;
  std::vector<StepRemainder> outs;
  for (;;) {
    comm::CommResult<comm::RawMessage> raw = comm::comm_fail(comm::CommError::channel_closed());
    if (carried) {
      raw = std::move(*carried);
      carried.reset();
    } else {
      auto read = in.scheduler_comm->recv_raw();
      raw = co_await std::move(read);
    }
    // A data frame's value bytes were counted in flight as it was read;
    // they are given back once it has landed.
    transfer::InboundShare in_flight;
    comm::CommResult<core::Message> received = comm::comm_fail(comm::CommError::channel_closed());
    if (!raw) {
      received = comm::comm_fail(std::move(raw.error()));
    } else if (auto* unreadable = std::get_if<comm::UnreadableMessage>(&*raw)) {
      auto answer = answer_unreadable(w, *unreadable);
      if (!co_await std::move(answer)) co_return;
      continue;
    } else if (auto* frame = std::get_if<comm::CompressedReceiveData>(&*raw)) {
      std::vector<std::int64_t> nbytes;
      for (const auto& k : frame->keys) nbytes.push_back(k.nbytes);
      auto decompress = comm::decompress_on_blocking_pool(std::move(*frame));
      received = co_await std::move(decompress);
      if (received) in_flight = transfer::InboundShare(nbytes);
    } else {
      received = std::get<core::Message>(std::move(*raw));
    }
    if (!received) {
      ZLOG_WARN("lifecycle", "Worker {} lost scheduler connection, shutting down: {}", in.address.view(),
                received.error().to_text());
      co_return;
    }
    count_received(perf);
    auto* to_worker = std::get_if<core::ToWorker>(&*received);
    if (!to_worker) {
      ZLOG_WARN("zelkor_worker::dispatch", "Worker received non-worker message");
      continue;
    }
    // The address it carries is not checked: whatever reaches this
    // connection is meant for this worker.
    if (auto input = state_input(to_worker->msg)) {
      // Most requests are one state step: taken here, without the frame of
      // handle_message. Requests already read behind it (the scheduler
      // sends them in batches) join its step, up to the first that does
      // not, which is handled next.
      inputs.push_back(StepInput{std::move(*input), std::nullopt});
      while (inputs.size() < kMaxRequestsPerStep) {
        auto more = in.scheduler_comm->recv_raw_buffered();
        if (!more) break;
        auto next = buffered_state_input(*more);
        if (!next) {
          carried = std::move(more);
          break;
        }
        count_received(perf);
        inputs.push_back(StepInput{std::move(*next), std::nullopt});
      }
      auto stepped = state_steps(w.stepper, inputs, outs);
      (void)co_await std::move(stepped);
      outs.clear();
      if (w.stepper.stop.fatal_error()) co_return;
      continue;
    }
    auto handle = handle_message(w, transfers, std::move(to_worker->msg), std::move(in_flight));
    if (co_await std::move(handle) || w.stepper.stop.fatal_error()) co_return;
  }
}

}  // namespace zelkor::worker
