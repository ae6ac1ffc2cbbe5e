/*
 * Sends transfers to one destination through two coroutines joined by bounded queues. The
 * compressor takes a submitted transfer, has it compressed on the blocking pool and passes it on;
 * the writer merges what is waiting, writes it, and either books the write or reports its keys as
 * failed. The writer and the pipeline handle share the failed flag, through which the owner learns
 * that a replacement is needed. Shutdown follows the queues: closing the input ends the
 * compressor, and its exit closes the middle queue and ends the writer.
 */
#include "worker/transfer/send_pipeline.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "comm/compression/settings.hpp"
#include "comm/data_frame.hpp"
#include "core/base/arith.hpp"
#include "core/base/duration.hpp"
#include "core/observe/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/race.hpp"
#include "worker/base/outbound.hpp"
#include "worker/transfer/send_accounting.hpp"

namespace zelkor::worker::transfer {

namespace {

constexpr const char* kTarget = "zelkor_worker::transfer";

void report_failed(const runtime::Sender<OutboundMessage>& outbound, std::vector<core::TaskKey> keys,
                   const core::WorkerAddress& from, const core::WorkerAddress& to, std::string reason) {
  queue_for_scheduler(outbound, core::to_scheduler::TransferFailed{
                                              .keys = std::move(keys), .from_worker = from, .to_worker = to,
                                              .reason = std::move(reason)});
}

// Link bandwidth in bytes per second: the override, else what landing
// measured (0, unknown, until then).
double link_bandwidth(const WorkerIoMetrics& metrics, std::optional<double> override_bps) {
  return override_bps.value_or(metrics.network_bandwidth.load(std::memory_order_relaxed));
}

runtime::Async<void> compressor_stage(runtime::Receiver<PreparedTransfer> input,
                                      runtime::Sender<CompressedTransfer> output,
                                      std::shared_ptr<WorkerIoMetrics> metrics,
                                      runtime::Sender<OutboundMessage> outbound, core::WorkerAddress address,
                                      std::optional<double> net_bandwidth_override) {
  // Handles one transfer at a time, waiting for its job to finish, so transfers reach the writer
  // in the order they were submitted.
  while (auto prepared = co_await input.recv()) {
    CompressedTransfer out;
    out.to_worker = std::move(prepared->to_worker);
    out.from_worker = std::move(prepared->from_worker);
    out.keys = std::move(prepared->keys);
    out.enqueue_ns = prepared->enqueue_ns;
    // The guard moves along with the transfer, so the serialized bytes stay accounted for while it
    // is queued and written.
    if (prepared->in_flight) out.serialized_guards.push_back(std::move(prepared->in_flight));
    // Has to run before the entries are moved into the job below. Reading the table per transfer
    // lets ratios from writes that finished meanwhile count.
    auto priors = send_priors(metrics->prefix_ratios, prepared->entries, comm::compression::cold_ratio());
    const double bandwidth = link_bandwidth(*metrics, net_bandwidth_override);
    // The job owns the entries and priors it works on, and compression stays off the event loop,
    // which goes on serving other tasks.
    auto job = runtime::run_blocking(
        [entries = std::move(prepared->entries), priors = std::move(priors), bandwidth]() mutable {
          // Bytes lent by objects a task may still hold are copied before
          // anything reads them for the send: the containers and the frame
          // then describe one unchanging value.
          for (Entry& e : entries) {
            if (!e.value.borrows_only_immutable()) e.value.materialize_buffers();
          }
          return comm::precompress_for_peer(std::move(entries), priors, bandwidth);
        });
    auto done = co_await std::move(job);
    if (!done) {
      ZLOG_ERROR(kTarget, "Peer send compression job failed: {}", done.error().message);
      // The keys were moved into out before the job started, so they can still be named although
      // the entries went into the job. Just this transfer fails: the flag is not set and the loop
      // goes on.
      report_failed(outbound, std::move(out.keys), address, out.to_worker,
                    "peer send compression failed: " + done.error().message);
      continue;
    }
    out.entries = std::move(done->values);
    out.precompressed = std::move(done->pre);
    std::uint64_t compressed = 0;
    for (const auto& key : out.precompressed.containers) {
      for (const auto& c : key) compressed += c.size();
    }
    out.compressed_guards.emplace_back(metrics, InFlightGauge::TransferSendCompressed, compressed);
    // Each transfer starts as one message with its own times; merging later gathers several in one
    // write, which the accounting then tells apart by key_count.
    MessageTimes times{.key_count = out.entries.size(),
                       .logical_bytes = out.precompressed.logical_bytes,
                       .wire_bytes = 0,
                       .enqueue_ns = prepared->enqueue_ns,
                       .serialize_start_ns = prepared->serialize_start_ns,
                       .serialize_end_ns = prepared->serialize_end_ns,
                       .compress_start_ns = out.precompressed.compress_start_ns,
                       .compress_end_ns = out.precompressed.compress_end_ns};
    for (auto w : out.precompressed.key_wire_bytes) times.wire_bytes += w;
    out.messages.push_back(times);
    if (!co_await output.send(std::move(out))) break;  // the writer has ended
  }
}

// The outcome of one write; nothing when it did not end within the time-out.
using WriteOutcome = comm::CommResult<comm::WriteTimes>;

// The frame holds shares of the connection and the transfer because the send works on the
// transfer's entries and containers by reference. They must last until the send ends, even when
// write_within has already returned at its deadline.
runtime::Async<void> write_frame(std::shared_ptr<comm::Comm> connection, std::shared_ptr<CompressedTransfer> write,
                                 runtime::OneshotSender<WriteOutcome> done) {
  std::string target = write->to_worker.str();
  std::string source = write->from_worker.str();
  // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
  auto send = connection->send_precompressed(std::move(target), write->entries, std::move(source),
                                             write->enqueue_ns, write->precompressed);
  auto sent = co_await std::move(send);
  done.send(std::move(sent));
}

runtime::Async<void> await_outcome(runtime::OneshotReceiver<WriteOutcome>& done, std::optional<WriteOutcome>& out) {
  auto outcome = co_await done.recv();
  // A write task that ended without a result becomes a channel-closed error. Leaving out empty
  // would make the caller take it for a time-out.
  out = outcome ? std::move(*outcome) : comm::comm_fail(comm::CommError::channel_closed());
}

// The write runs as a task of its own, holding the connection and the
// transfer: one that does not finish in time is left to end by itself once
// the connection is closed, and this returns at the deadline.
runtime::Async<std::optional<WriteOutcome>> write_within(std::shared_ptr<comm::Comm> connection,
                                                         std::shared_ptr<CompressedTransfer> write,
                                                         std::chrono::nanoseconds timeout) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = runtime::oneshot<WriteOutcome>();
  runtime::spawn(executor, write_frame(std::move(connection), std::move(write), std::move(tx)));
  // Stays empty when the deadline wins the race, which is how the caller recognises a time-out. It
  // and rx are lent to the first arm by reference, so both must live in this frame until the race
  // returns.
  std::optional<WriteOutcome> out;
  std::vector<runtime::Async<void>> arms;
  arms.push_back(await_outcome(rx, out));
  arms.push_back(runtime::race_deadline(timeout));
  co_await runtime::race(std::move(arms));
  co_return out;
}

struct Writer {
  runtime::Receiver<CompressedTransfer> input;
  std::shared_ptr<WorkerIoMetrics> metrics;
  runtime::Sender<OutboundMessage> outbound;
  core::WorkerAddress address;
  std::shared_ptr<std::atomic<bool>> failed;
  std::chrono::nanoseconds timeout;
  std::shared_ptr<runtime::AsyncSemaphore> limiter;
  std::shared_ptr<comm::Comm> connection;
  std::uint64_t merge_bytes = 0;

  // Moves the keys out, so call it once per transfer at most; the destination stays readable.
  void fail_transfer(CompressedTransfer& t, std::string reason) {
    report_failed(outbound, std::move(t.keys), address, t.to_worker, std::move(reason));
  }

  // Raises the flag before closing, so dead() already tells the owner to replace the pipeline. The
  // reset gives up the writer's share alone; a write still running keeps its own.
  void shut_connection() {
    failed->store(true, std::memory_order_release);
    if (connection) connection->close();
    connection.reset();
  }

  runtime::Async<void> run() {
    // Goes on receiving after a failure: each transfer still queued needs its keys reported, and
    // leaving the loop would drop them silently.
    while (auto next = co_await input.recv()) {
      if (failed->load(std::memory_order_acquire)) {
        fail_transfer(*next, kPipelineAlreadyFailed);
        continue;
      }
      // Since shut_connection sets the flag first, this is reached only when the pipeline was
      // started without a connection.
      if (!connection) {
        failed->store(true, std::memory_order_release);
        fail_transfer(*next, kConnectionAlreadyClosed);
        continue;
      }
      // Waits for the permit before merging, so transfers that arrive during the wait can join
      // this write. The permit stays in scope through the write and its bookkeeping.
      auto permit = co_await limiter->acquire();
      if (!permit) {
        failed->store(true, std::memory_order_release);
        fail_transfer(*next, kWriteLimiterClosed);
        continue;
      }
      merge_waiting(*next, input, merge_bytes);
      // Shared because the write task may outlast the time-out, while this loop still needs the
      // transfer for accounting or for the failure report.
      auto write = std::make_shared<CompressedTransfer>(std::move(*next));
      auto attempt = write_within(connection, write, timeout);
      auto outcome = co_await std::move(attempt);
      // The outcome has two layers: empty means the deadline passed, an inner error means the
      // write failed, and an inner value carries the write's times.
      if (outcome && *outcome) {
        account_write(*metrics, *write, (*outcome)->write_start_ns, (*outcome)->write_end_ns);
      } else if (!outcome) {
        const std::string after = core::duration_text(timeout);
        ZLOG_ERROR(kTarget, "Pipeline write to {} timed out after {}", write->to_worker.view(), after);
        shut_connection();
        // Moves out just the keys, which write_frame does not read, so a write still ending in the
        // background is undisturbed.
        fail_transfer(*write, "write timed out after " + after);
      } else {
        const std::string error = outcome->error().debug_text();
        ZLOG_ERROR(kTarget, "Pipeline write to {} failed: {}", write->to_worker.view(), error);
        shut_connection();
        fail_transfer(*write, "write failed: " + error);
      }
    }
  }
};

// Keeps the Writer alive in its own frame, because run() uses the object across every suspension.
runtime::Async<void> writer_stage(std::shared_ptr<Writer> writer) { co_await writer->run(); }

}  // namespace

void merge_waiting(CompressedTransfer& write, runtime::Receiver<CompressedTransfer>& waiting,
                   std::uint64_t merge_bytes) {
  std::uint64_t size = write.precompressed.logical_bytes;
  // The size is tested before taking another transfer, so the last one may overshoot: with a limit
  // of 100, a write of 60 takes a waiting 70 and stops at 130. try_recv does not wait, so a lone
  // transfer is not held back.
  while (size < merge_bytes) {
    auto next = waiting.try_recv();
    if (!next) return;
    // Reads the size before the next line moves the transfer away.
    size = core::scheduler::sat_add(size, next->precompressed.logical_bytes);
    append_transfer(write, std::move(*next));
  }
}

std::shared_ptr<PeerSendPipeline> PeerSendPipeline::start(PipelineParams p) {
  auto executor = *runtime::current_executor();
  // The sending end goes to the handle alone, and that of the middle queue to the compressor
  // alone. An extra copy kept elsewhere would hold the queue open and stop the stages from ending.
  auto [input_tx, input_rx] = runtime::bounded_queue<PreparedTransfer>(kPipelineQueueCapacity);
  auto [middle_tx, middle_rx] = runtime::bounded_queue<CompressedTransfer>(kPipelineQueueCapacity);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(executor, compressor_stage(std::move(input_rx), std::move(middle_tx), p.metrics, p.outbound,
                                            p.address, p.net_bandwidth_override));
  auto writer = std::make_shared<Writer>(Writer{.input = std::move(middle_rx),
                                                .metrics = p.metrics,
                                                .outbound = p.outbound,
                                                .address = p.address,
                                                .failed = failed,
                                                .timeout = p.send_timeout,
                                                .limiter = p.write_limiter,
                                                .connection = std::move(p.connection),
                                                .merge_bytes = p.merge_bytes});
  runtime::spawn(executor, writer_stage(std::move(writer)));
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<PeerSendPipeline>(new PeerSendPipeline(std::move(input_tx), std::move(failed)));
}

runtime::Async<bool> PeerSendPipeline::submit(PreparedTransfer transfer) const {
  return queue_.send(std::move(transfer));
}

}  // namespace zelkor::worker::transfer
