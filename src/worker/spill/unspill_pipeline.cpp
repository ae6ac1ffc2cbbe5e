/*
 * Brings spilled values back into memory in two stages joined by a bounded queue. submit() queues
 * a path and key with an armed ticket, reader_stage loads the file through read_file_only, and
 * decompressor_stage runs decompress_and_deserialize and completes the ticket with the value. A
 * failed read is answered by the reader and never reaches the second stage. The file's bytes are
 * counted in one gauge until decoding ends, and the decoded bytes in another that leaves with the
 * result.
 */
#include "worker/spill/unspill_pipeline.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "comm/compression/containers.hpp"
#include "core/base/arith.hpp"
#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "worker/base/format_bytes.hpp"
#include "worker/spill/spill_spans.hpp"

namespace zelkor::worker::spill {

namespace {

// The path is unused and present only to fit the ticket's callback signature. Start and end get
// the same instant, giving a span of zero length unless the caller sets an earlier start.
UnspillResult failed_unspill(core::TaskKey key, std::string /*path*/, std::string error) {
  UnspillResult r;
  r.result = core::fail(std::move(error));
  r.key = std::move(key);
  r.start_ns = r.end_ns = core::now_ns();
  return r;
}

std::string byte_text(std::uint64_t n) { return format_bytes(core::scheduler::u64_to_i64(n)); }

double ms(std::uint64_t ns) { return double(ns) / 1e6; }

runtime::Async<void> reader_stage(runtime::Receiver<PreparedUnspill> requests, runtime::Sender<ReadUnspill> reads,
                                  std::shared_ptr<WorkerIoMetrics> metrics) {
  while (auto request = co_await requests.recv()) {
    // The ticket leaves the request before the job starts, so a job that fails still has something
    // to answer with.
    ResultTicket<UnspillResult> ticket = std::move(request->ticket);
    const core::TaskKey key = std::move(request->key);
    const std::uint64_t start_ns = core::now_ns();
    auto job = runtime::run_blocking(
        [path = std::move(request->path), key] { return read_file_only(path, key.view()); });
    auto done = co_await std::move(job);
    // Covers both a job that failed and a read or parse that failed; either way only the text goes
    // on, and the loop continues with the next request.
    if (!done || !*done) {
      std::string error = !done ? std::move(done.error().message) : std::move(done->error().text);
      ZLOG_ERROR("spill", "UnspillPipeline read failed for {}: {}", key.view(), error);
      UnspillResult failed = failed_unspill(key, {}, std::move(error));
      // Restores the real start, so the failed result spans the time spent on the read.
      failed.start_ns = start_ns;
      ticket.complete(std::move(failed));
      continue;
    }
    FileBytes& file = **done;
    const std::uint64_t end = core::now_ns();
    // Placed backwards from end: with end 900, read_ns 250 and a wait of 100, the wait span is 550
    // to 650 and the read span 650 to 900. sub0 stops at 0 instead of wrapping.
    if (file.mutex_wait_ns != 0) {
      record_key_span("worker.unspill.mutex_wait", sub0(sub0(end, file.read_ns), file.mutex_wait_ns),
                      sub0(end, file.read_ns), std::nullopt, key);
    }
    // The count is the file size, because the decoded size is not known until the next stage.
    record_key_span("worker.unspill.read", sub0(end, file.read_ns), end, file.size, key,
                    {{"compressed_bytes", std::to_string(file.size)}});
    ReadUnspill read;
    // Taken only now because the size is known after the read; bytes still being read are not in
    // this gauge. It then travels with the data, so a dropped item gives it back.
    read.current = CurrentBytes(metrics, InFlightGauge::UnspillCurrentCompressed, file.size);
    read.data = std::move(file.data);
    read.header = std::move(file.header);
    read.ranges = std::move(file.ranges);
    read.key = key;
    read.read_ns = file.read_ns;
    read.compressed_bytes = file.size;
    read.start_ns = start_ns;
    read.ticket = std::move(ticket);
    // This fails once the decompressor has ended. The break destroys the request receiver, and
    // later submissions see a closed queue.
    if (!co_await reads.send(std::move(read))) {
      ZLOG_DEBUG("spill", "UnspillPipeline decompress channel closed");
      break;
    }
  }
  ZLOG_DEBUG("spill", "UnspillPipeline reader exiting");
}

runtime::Async<void> decompressor_stage(runtime::Receiver<ReadUnspill> reads, std::shared_ptr<WorkerIoMetrics> metrics,
                                        std::shared_ptr<const DeserializeFn> deserializer) {
  while (auto read = co_await reads.recv()) {
    ResultTicket<UnspillResult> ticket = std::move(read->ticket);
    // Held outside the job so that it can be released explicitly below, before the result is
    // delivered.
    CurrentBytes current = std::move(read->current);
    const core::TaskKey key = std::move(read->key);
    // Only the data, header and ranges are moved away; the sizes and times left in *read are still
    // used after the job. The shared deserializer is copied in to keep it alive while the job
    // runs.
    auto job = runtime::run_blocking([data = std::move(read->data), header = std::move(read->header),
                                      ranges = std::move(read->ranges), metrics, deserializer]() mutable {
      auto out = decompress_and_deserialize(data, std::move(header), ranges, metrics, *deserializer);
      // The file's bytes go before the result leaves the job.
      core::SharedBytes gone = std::move(data);
      return out;
    });
    auto done = co_await std::move(job);
    UnspillResult result;
    if (!done || !*done) {
      result = failed_unspill(key, {}, !done ? std::move(done.error().message) : std::move(done->error().message));
    } else {
      DecodedValue& v = **done;
      const std::uint64_t end = core::now_ns();
      // The two spans lie end to end: with end 1000, deserialize_ns 200 and decompress_ns 300,
      // decompression covers 500 to 800 and deserialization 800 to 1000.
      record_key_span("worker.unspill.decompress", sub0(sub0(end, v.deserialize_ns), v.decompress_ns),
                      sub0(end, v.deserialize_ns), v.uncompressed_bytes, key,
                      core::byte_metadata(v.uncompressed_bytes, read->compressed_bytes));
      record_key_span("worker.unspill.deserialize", sub0(end, v.deserialize_ns), end, v.uncompressed_bytes, key);
      // Sums working time only. Waits for the queue and for either lock are left out, so it can be
      // well below end minus start_ns.
      const std::uint64_t total = read->read_ns + v.decompress_ns + v.deserialize_ns;
      ZLOG_DEBUG("spill", "Unspilled {} from disk: {} <- {} ({:.1f}x) in {:.1f}ms (read: {:.1f}ms, decompress: {:.1f}ms, deser: {:.1f}ms)",
                 key.view(), byte_text(v.uncompressed_bytes), byte_text(read->compressed_bytes),
                 read->compressed_bytes == 0 ? 0.0 : double(v.uncompressed_bytes) / double(read->compressed_bytes),
                 ms(total), ms(read->read_ns), ms(v.decompress_ns), ms(v.deserialize_ns));
      result.result = std::move(v.value);
      // The decoded-bytes gauge passes to whoever receives the result and stays raised while that
      // owner holds it.
      result.current = std::move(v.current);
      result.key = key;
      result.start_ns = read->start_ns;
      result.end_ns = end;
      result.uncompressed_bytes = v.uncompressed_bytes;
      result.compressed_bytes = read->compressed_bytes;
      result.read_ns = read->read_ns;
      result.decompress_ns = v.decompress_ns;
      result.deserialize_ns = v.deserialize_ns;
    }
    current.release();
    if (!ticket.complete(std::move(result))) {
      ZLOG_DEBUG("spill", "UnspillPipeline result channel closed");
      break;
    }
  }
  ZLOG_DEBUG("spill", "UnspillPipeline decompressor exiting");
}

}  // namespace

core::Result<DecodedValue> decompress_and_deserialize(const core::SharedBytes& data, core::Bytes header,
                                                      std::span<const BufferRange> ranges,
                                                      std::shared_ptr<WorkerIoMetrics> metrics,
                                                      const DeserializeFn& deserializer) {
  // Held to the end of the function, so deserialization also runs under the codec lock, and any
  // interpreter lock the deserializer needs is taken after it. The clock starts after the wait.
  std::lock_guard lock(codec_mutex());
  const std::uint64_t t0 = core::steady_ns();
  core::SerializedValue value;
  value.header = std::move(header);
  value.buffers.reserve(ranges.size());
  const ByteView bytes = data.span();
  DecodedValue out;
  out.uncompressed_bytes = value.header.size();
  for (const BufferRange& r : ranges) {
    // The length is compared with the space left because offset + len could wrap: offset 20 with
    // len 2^64 - 10 sums to 10 and would pass a check against 100 bytes. Here len is compared with
    // 80 and refused, before subspan could leave the span.
    if (r.offset > bytes.size() || r.len > bytes.size() - r.offset) {
      return core::fail("decompress error: buffer range outside the file");
    }
    auto decoded = comm::compression::decompress(bytes.subspan(r.offset, r.len), false);
    if (!decoded) return core::fail("decompress error: " + decoded.error().to_text());
    // Adds the size actually decoded, not a length stored in the file.
    out.uncompressed_bytes += decoded->size();
    value.buffers.push_back(std::move(*decoded));
  }
  out.decompress_ns = sub0(core::steady_ns(), t0);
  // Raised before deserialization, so the decoded bytes are counted while the value is being
  // built. t1 is read afterwards, which keeps this step out of both durations.
  out.current = CurrentBytes(std::move(metrics), InFlightGauge::UnspillDecompressed, out.uncompressed_bytes);
  const std::uint64_t t1 = core::steady_ns();
  out.value = deserializer.deserialize(std::move(value));
  out.deserialize_ns = sub0(core::steady_ns(), t1);
  return out;
}

UnspillPipeline::UnspillPipeline(runtime::Executor executor, std::shared_ptr<WorkerIoMetrics> metrics,
                                 std::shared_ptr<const DeserializeFn> deserializer, runtime::Sender<UnspillResult> results)
    : results_(std::move(results)) {
  auto [request_tx, request_rx] = runtime::bounded_queue<PreparedUnspill>(kStageQueueCapacity);
  auto [read_tx, read_rx] = runtime::bounded_queue<ReadUnspill>(kStageQueueCapacity);
  requests_ = std::move(request_tx);
  // The order of these two lines matters: metrics is copied here and moved in the next, and
  // swapping them would hand the reader an empty pointer.
  runtime::spawn(executor, reader_stage(std::move(request_rx), std::move(read_tx), metrics));
  runtime::spawn(executor, decompressor_stage(std::move(read_rx), std::move(metrics), std::move(deserializer)));
}

runtime::Async<void> UnspillPipeline::submit(std::string path, core::TaskKey key) const {
  // key and path are copied, since the request and its ticket each need their own and the log line
  // below uses the key after the request has been moved.
  PreparedUnspill request{path, key, ResultTicket<UnspillResult>(results_, key, path, &failed_unspill,
                                                                  kUnspillSubmitFailed)};
  if (requests_.is_closed()) {
    ZLOG_ERROR("spill", "UnspillPipeline submit failed for {}: receiver gone", key.view());
    request.ticket.fail(kUnspillSubmitFailed);
    co_return;
  }
  // Set only after the closed check, so a refused request answers with kUnspillSubmitFailed and
  // one lost later with kUnspillStopped. If the send fails, the dropped ticket gives the answer.
  request.ticket.on_drop(kUnspillStopped);
  if (!co_await requests_.send(std::move(request))) {
    ZLOG_ERROR("spill", "UnspillPipeline submit failed for {}: receiver gone", key.view());
  }
}

}  // namespace zelkor::worker::spill
