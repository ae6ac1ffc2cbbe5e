/*
 * Takes a value from memory to a spill file and turns the outcome into a result. prepare()
 * serializes the value and arms a ticket, and submit() queues the request. compressor_stage then
 * runs compress_spill on the blocking pool and passes the containers to writer_stage, which awaits
 * write_compressed_spill and completes the ticket. Each stage takes the ticket out of the request
 * before its job starts and awaits that job before receiving again, which keeps results in order.
 * codec_mutex() is held only inside compress_spill and disk_mutex() only inside the file write, so
 * the two never overlap.
 */
#include "worker/spill/spill_pipeline.hpp"

#include <mutex>
#include <utility>

#include "comm/compression/adaptive.hpp"
#include "comm/compression/settings.hpp"
#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "worker/spill/spill_file.hpp"
#include "worker/spill/spill_spans.hpp"

namespace zelkor::worker::spill {

namespace {

namespace compression = comm::compression;

// Has the signature a ResultTicket needs to build its own failure, so the parameter order is tied
// to that use as well as to reject().
SpillResult failed_spill(core::TaskKey key, std::string path, std::string error) {
  return SpillResult{core::fail(std::move(error)), std::move(path), std::move(key)};
}

runtime::Async<void> compressor_stage(runtime::Receiver<PreparedSpill> requests,
                                      runtime::Sender<CompressedSpill> compressed,
                                      std::shared_ptr<WorkerIoMetrics> metrics, SpillSettings settings) {
  while (auto request = co_await requests.recv()) {
    // The ticket stays here while the job runs, so a failed job still
    // answers for its request.
    ResultTicket<SpillResult> ticket = std::move(request->ticket);
    // A configured bandwidth wins over the measured one. The measurement is loaded afresh for each
    // request; relaxed order is enough because the number stands alone and publishes no other
    // data.
    const double bandwidth =
        settings.disk_bandwidth_override.value_or(metrics->disk_bandwidth.load(std::memory_order_relaxed));
    // The no-compress switch is evaluated while the capture is built, on the event loop, so it is
    // fixed before the job waits for a thread or the codec lock. metrics is copied because later
    // rounds of the loop need it.
    auto job = runtime::run_blocking(
        [request = std::move(*request), bandwidth, no_compress = settings.no_compress_now(), metrics]() mutable {
          return compress_spill(std::move(request), bandwidth, no_compress, metrics);
        });
    auto done = co_await std::move(job);
    if (!done) {
      ZLOG_ERROR("spill", "SpillPipeline compress failed: {}", done.error().message);
      ticket.fail("SpillPipeline compress failed: " + done.error().message);
      continue;
    }
    // compress_spill leaves the ticket empty, so it has to be put back before the send; otherwise
    // a request dropped in the second queue would give no answer.
    done->ticket = std::move(ticket);
    // A failed send means the writer has ended. Leaving the loop destroys this stage's request
    // receiver too, so later submissions find the queue closed.
    if (!co_await compressed.send(std::move(*done))) {
      ZLOG_DEBUG("spill", "SpillPipeline write channel closed");
      break;
    }
  }
  ZLOG_DEBUG("spill", "SpillPipeline compress dispatcher exiting");
}

runtime::Async<void> writer_stage(runtime::Receiver<CompressedSpill> compressed, SpillSettings settings) {
  while (auto request = co_await compressed.recv()) {
    ResultTicket<SpillResult> ticket = std::move(request->ticket);
    auto outcome = co_await write_compressed_spill(std::move(*request), settings.fsync_now());
    // path() and key() are read while the argument is built, before complete() runs. When nobody
    // receives results any more, the break drops the compressed queue's receiver, and the
    // compressor stops at its next send.
    if (!ticket.complete(SpillResult{std::move(outcome), ticket.path(), ticket.key()})) {
      ZLOG_DEBUG("spill", "SpillPipeline result channel closed");
      break;
    }
  }
  ZLOG_DEBUG("spill", "SpillPipeline writer exiting");
}

}  // namespace

// disk_bytes covers the containers only. With a 100-byte header and two buffers the file is 132
// bytes larger: the header, 8 bytes each for its length and the buffer count, and 8 per record
// length.
core::worker::inputs::SpillFigures spill_figures(const SpillSuccess& s) noexcept {
  return core::worker::inputs::SpillFigures{.logical_bytes = s.uncompressed_bytes,
                                            .disk_bytes = s.compressed_bytes,
                                            .serialize_ns = s.serialize_ns,
                                            .compress_ns = s.compress_ns,
                                            .write_ns = s.write_ns,
                                            .fsync_ns = s.fsync_ns,
                                            .codecs = s.codecs};
}

CompressedSpill compress_spill(PreparedSpill&& request, double bandwidth, bool no_compress,
                               std::shared_ptr<WorkerIoMetrics> metrics) {
  // A unique_lock, so that it can be released before the gauge is given back at the end. The clock
  // starts once the lock is held, which keeps lock wait out of compress_ns.
  std::unique_lock lock(codec_mutex());
  const std::uint64_t t0 = core::steady_ns();
  CompressedSpill out;
  out.path = std::move(request.path);
  out.key = std::move(request.key);
  out.header = std::move(request.value.header);
  out.serialize_ns = request.serialize_ns;

  core::SerializedValue& value = request.value;
  const auto buffers = value.data_buffers();
  // Decides which list owns the bytes behind the views; index i means the same buffer in the views
  // and in that list.
  const bool borrowed = !value.zero_copy_buffers.empty();
  // Every buffer starts from the cold prior; nothing is learnt across values.
  const auto priors = compression::CompressionRatios::uniform(compression::cold_ratio());
  std::uint64_t total = 0;
  out.buffers.reserve(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    auto c = compression::compress_buffer_lent(buffers[i], no_compress, value.itemsize_of(i), priors, bandwidth);
    // The bucket is read from the container's leading bytes, so the figures follow what was stored
    // and not what was asked for.
    const auto slot = core::classify_container(c.container.head(compression::kMagicLen + 1));
    out.codecs.add(slot, buffers[i].size(), c.container.size());
    total += buffers[i].size();
    out.compressed_bytes += c.container.size();
    // A lending container points into the buffer, so the buffer's owner must travel with it. The
    // kept owners are not aligned with out.buffers: if buffers 0 and 2 are lent and 1 is
    // compressed, the list holds two entries for three containers.
    if (c.container.lends_from(buffers[i])) {
      // Moving the owner keeps the lent bytes where they are.
      if (borrowed) {
        out.lent_borrowed.push_back(std::move(value.zero_copy_buffers[i]));
      } else {
        out.lent_owned.push_back(std::move(value.buffers[i]));
      }
    }
    out.buffers.push_back(std::move(c.container));
  }
  // Borrowed buffers not lent to a container go back to their owners now,
  // inside the codec lock.
  value.zero_copy_buffers.clear();
  // Taken after the clear, so giving borrowed buffers back counts as compression time. For a
  // 100-byte header and buffers of 1000 and 3000 bytes packed into 400 and 900, the totals are
  // 4100 uncompressed and 1300 compressed.
  out.compress_ns = sub0(core::steady_ns(), t0);
  out.uncompressed_bytes = out.header.size() + total;
  const std::uint64_t end = core::now_ns();
  record_key_span("worker.spill.compress", sub0(end, out.compress_ns), end, out.uncompressed_bytes, out.key,
                  core::byte_metadata(out.uncompressed_bytes, out.compressed_bytes));
  out.current = CurrentBytes(std::move(metrics), InFlightGauge::SpillCompressed, out.compressed_bytes);
  lock.unlock();
  request.current.release();
  return out;
}

runtime::Async<SpillOutcome> write_compressed_spill(CompressedSpill request, bool fsync) {
  // The figures and the key are copied out first because the request is moved into the job and is
  // gone when the result is assembled.
  SpillSuccess success;
  success.uncompressed_bytes = request.uncompressed_bytes;
  success.compressed_bytes = request.compressed_bytes;
  success.serialize_ns = request.serialize_ns;
  success.compress_ns = request.compress_ns;
  success.codecs = request.codecs;
  const core::TaskKey key = request.key;
  auto job = runtime::run_blocking([request = std::move(request), fsync]() mutable {
    // Consumed here, so its memory and gauge are given back before the
    // result leaves the job.
    CompressedSpill spill = std::move(request);
    // The pieces are views into the containers and the lent buffers, so spill has to stay alive
    // until write_spill_file returns.
    std::vector<ContainerPieces> pieces;
    pieces.reserve(spill.buffers.size());
    for (const auto& c : spill.buffers) pieces.push_back(c.pieces());
    return write_spill_file(spill.path, spill.header, pieces, fsync);
  });
  auto done = co_await std::move(job);
  // Two layers can fail: the outer one is the job itself, the inner one the file write. Only the
  // text of a write error goes on; its kind and errno stop here.
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return core::fail(std::move(done->error().text));
  const WriteTimes& t = **done;
  const std::uint64_t end = core::now_ns();
  // Spans are laid out backwards from end. With end 1000, write_ns 300 and a wait of 200, the wait
  // span is 500 to 700 and the write span 700 to 1000.
  if (t.mutex_wait_ns != 0) {
    record_key_span("worker.spill.mutex_wait", sub0(sub0(end, t.write_ns), t.mutex_wait_ns), sub0(end, t.write_ns),
                    std::nullopt, key);
  }
  record_key_span("worker.spill.write", sub0(end, t.write_ns), end, success.uncompressed_bytes, key,
                  core::byte_metadata(success.uncompressed_bytes, success.compressed_bytes));
  success.write_ns = t.write_ns;
  success.fsync_ns = t.fsync_ns;
  co_return success;
}

SpillPipeline::SpillPipeline(runtime::Executor executor, std::shared_ptr<WorkerIoMetrics> metrics,
                             SpillSettings settings, runtime::Sender<SpillResult> results)
    : metrics_(std::move(metrics)), results_(std::move(results)) {
  // The pipeline keeps only the request sender, and the compressor gets the only sender of the
  // second queue. Closing the first therefore ends the compressor, whose exit in turn ends the
  // writer.
  auto [request_tx, request_rx] = runtime::bounded_queue<PreparedSpill>(kStageQueueCapacity);
  auto [compressed_tx, compressed_rx] = runtime::bounded_queue<CompressedSpill>(kStageQueueCapacity);
  requests_ = std::move(request_tx);
  runtime::spawn(executor, compressor_stage(std::move(request_rx), std::move(compressed_tx), metrics_, settings));
  runtime::spawn(executor, writer_stage(std::move(compressed_rx), settings));
}

std::optional<PreparedSpill> SpillPipeline::prepare(core::TaskKey key, std::string path,
                                                    const core::DataValue& value, const SerializeFn& serializer,
                                                    std::uint64_t started_ns) const {
  auto serialized = serializer.serialize(value);
  if (!serialized) {
    // No ticket exists yet at this point, so this is the request's only answer.
    reject(std::move(key), std::move(path), "Serialization failed: " + serialized.error().message);
    return std::nullopt;
  }
  PreparedSpill request;
  request.nbytes = serialized->header.size();
  for (const auto& b : serialized->data_buffers()) request.nbytes += b.size();
  request.serialize_ns = sub0(core::steady_ns(), started_ns);
  request.current = CurrentBytes(metrics_, InFlightGauge::SpillSerialized, request.nbytes);
  // The ticket needs the key and path, so it is built before both are moved into the request.
  request.ticket = ResultTicket<SpillResult>(results_, key, path, &failed_spill, kSubmitFailed);
  request.value = std::move(*serialized);
  request.key = std::move(key);
  request.path = std::move(path);
  return request;
}

runtime::Async<void> SpillPipeline::submit(PreparedSpill request) const {
  const core::TaskKey key = request.key;
  if (requests_.is_closed()) {
    ZLOG_ERROR("spill", "SpillPipeline submit failed for {}: receiver gone", key.view());
    request.ticket.fail(kSubmitFailed);
    co_return;
  }
  // Accepted from here on: a request the pipeline drops answers as stopped.
  request.ticket.on_drop(kSpillStopped);
  // No explicit failure is sent here: the dropped request's ticket already answers with
  // kSpillStopped, and a second result would break the one-answer rule.
  if (!co_await requests_.send(std::move(request))) {
    ZLOG_ERROR("spill", "SpillPipeline submit failed for {}: receiver gone", key.view());
  }
}

// send_now does not suspend, which lets prepare(), a plain function, report failures too.
void SpillPipeline::reject(core::TaskKey key, std::string path, std::string error) const {
  results_.send_now(failed_spill(std::move(key), std::move(path), std::move(error)));
}

}  // namespace zelkor::worker::spill
