#include "comm/stream_comm.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <optional>

#include "comm/compression/fresh_pages.hpp"
#include "comm/data_frame.hpp"
#include "comm/framing/frame_reader.hpp"
#include "comm/framing/framed_batches.hpp"
#include "comm/framing/stream_io.hpp"
#include "comm/latency.hpp"
#include "comm/spans.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/semaphore.hpp"

namespace zelkor::comm {

struct ReadSide {
  ReadSide(std::shared_ptr<AsyncStream> stream, std::uint64_t max_frame_body)
      : in(std::move(stream)), decoder(max_frame_body) {}
  framing::BufferedReader in;
  framing::FrameDecoder decoder;
  std::optional<CommError> broken;
  // The first frame, read by read_first_message and kept for the next receive.
  std::optional<framing::DecodedFrame> first;
};

struct WriteSide {
  std::shared_ptr<AsyncStream> stream;
  std::optional<CommError> broken;
};

struct StreamComm::Shared {
  Shared(std::shared_ptr<AsyncStream> s, StreamCommSettings st)
      : settings(st), executor(s->executor()), stream(s), reader(std::in_place, s, st.max_frame_body),
        writer(std::in_place, WriteSide{s, std::nullopt}) {}

  const StreamCommSettings settings;
  const runtime::Executor executor;
  const std::weak_ptr<AsyncStream> stream;
  std::atomic<bool> closed{false};
  // Guarded by reader_lock.
  runtime::AsyncMutex reader_lock;
  std::optional<ReadSide> reader;
  // Guarded by writer_lock.
  runtime::AsyncMutex writer_lock;
  std::optional<WriteSide> writer;
};

namespace {

using SharedPtr = std::shared_ptr<StreamComm::Shared>;

CommError closed_error() { return CommError::channel_closed(); }

// What recv_batch counts on a frame taking at least when it sizes its batch.
constexpr std::size_t kFewestFrameBytes = 32;

CommError abandoned_error() { return CommError::io("connection abandoned in the middle of a frame"); }

// Marks the side broken when a frame is left unfinished: by an error, or by
// the operation being abandoned (its coroutine cancelled or destroyed).
template <class Side>
class MidFrame {
 public:
  explicit MidFrame(Side& side) : side_(side) {}
  MidFrame(const MidFrame&) = delete;
  ~MidFrame() {
    if (!done_ && !side_.broken) side_.broken = abandoned_error();
  }
  void finish() { done_ = true; }
  template <class T>
  CommResult<T> fail(CommError error) {
    done_ = true;
    if (!error.is_closed() && !side_.broken) side_.broken = error;
    return comm_fail(std::move(error));
  }

 private:
  Side& side_;
  bool done_ = false;
};

bool is_receive_data(const Message& message) {
  auto* to_worker = std::get_if<core::ToWorker>(&message);
  return to_worker && std::holds_alternative<core::to_worker::ReceiveData>(to_worker->msg);
}

Async<void> sleep_latency(const Latency& latency) {
  if (latency) co_await runtime::sleep_for(*latency);
}

// A failed frame breaks the read side unless the connection was closed.
void note_frame_failure(ReadSide& r, const CommResult<framing::DecodedFrame>& frame) {
  if (!frame && !frame.error().is_closed() && !r.broken) r.broken = frame.error();
}

// The next frame when the bytes already read complete it, without waiting;
// otherwise nothing, and the decoder holds those bytes for receive_frame.
std::optional<CommResult<framing::DecodedFrame>> buffered_frame(ReadSide& r) {
  if (r.first) {
    std::optional<CommResult<framing::DecodedFrame>> kept(std::in_place, std::move(*r.first));
    r.first.reset();
    return kept;
  }
  auto frame = framing::take_buffered_frame(r.in, r.decoder);
  if (frame) note_frame_failure(r, *frame);
  return frame;
}

// Abandoning a frame half read (the read's coroutine cancelled or
// destroyed) gives back what the frame held and breaks the read side.
struct FrameAbandon {
  ReadSide& r;
  bool done = false;
  ~FrameAbandon() {
    if (done || r.decoder.idle()) return;
    r.decoder.reset();
    if (!r.broken) r.broken = abandoned_error();
  }
};

// One whole frame under the reader lock. A failure breaks the read side
// unless the connection was closed; so does abandoning a frame half read.
Async<CommResult<framing::DecodedFrame>> receive_frame(StreamComm::Shared& s, ReadSide& r) {
  FrameAbandon abandon{r};
  auto frame = co_await framing::read_frame(r.in, r.decoder, s.closed);
  abandon.done = true;
  note_frame_failure(r, frame);
  co_return frame;
}

// Moves the message of a frame of any type to the end of `out`; data frames
// are decompressed on the spot.
CommResult<void> append_message(ReadSide& r, CommResult<framing::DecodedFrame>& frame, std::vector<Message>& out) {
  if (!frame) return comm_fail(frame.error());
  if (auto* m = std::get_if<Message>(&*frame)) {
    out.push_back(std::move(*m));
    return {};
  }
  auto message = decompress_read_frame(std::get<framing::DecodedDataFrame>(std::move(*frame)));
  if (!message) {
    if (!r.broken) r.broken = message.error();
    return comm_fail(message.error());
  }
  out.push_back(std::move(*message));
  return {};
}

// What recv_raw yields for a frame: a data frame stays compressed. A
// message frame read whole that did not decode leaves the stream in step:
// given `pass_unreadable`, it is handed on and the read side is whole again
// (the failure had broken it, and nothing else could have: it was whole
// when the frame was begun).
CommResult<RawMessage> raw_message_of(ReadSide& r, CommResult<framing::DecodedFrame>&& frame,
                                      bool pass_unreadable) {
  if (!frame) {
    auto partial = r.decoder.take_unreadable();
    if (!partial || !pass_unreadable) return comm_fail(frame.error());
    r.decoder.reset();
    r.broken.reset();
    return RawMessage(UnreadableMessage{std::move(*partial), std::move(frame.error())});
  }
  if (auto* m = std::get_if<Message>(&*frame)) return RawMessage(std::move(*m));
  return RawMessage(finish_compressed_read(std::get<framing::DecodedDataFrame>(std::move(*frame))));
}

// The two spans of a transfer sent through send: its compression and its write.
void record_send_spans(const std::vector<OutgoingKey>& keys, const PreCompressedReceiveData& pre,
                       const WriteTimes& times) {
  if (!spans::on() || pre.logical_bytes == 0) return;
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const auto& k : keys) names.push_back(k.key.str());
  std::uint64_t wire = 0;
  for (auto w : pre.key_wire_bytes) wire += w;
  auto attrs = spans::byte_metadata(pre.logical_bytes, wire);
  spans::record("tcp.send.compress", pre.compress_start_ns, pre.compress_end_ns, pre.logical_bytes,
                names, attrs);
  spans::record("tcp.send.write", times.write_start_ns, times.write_end_ns, pre.logical_bytes,
                std::move(names), std::move(attrs));
}

Async<void> close_task(SharedPtr s) {
  auto reader_guard = co_await s->reader_lock.lock();
  auto writer_guard = co_await s->writer_lock.lock();
  s->reader.reset();
  s->writer.reset();
}

CommResult<runtime::MutexGuard> usable_writer(StreamComm::Shared& s, runtime::MutexGuard guard) {
  if (!s.writer) return comm_fail(closed_error());
  if (s.writer->broken) return comm_fail(*s.writer->broken);
  return guard;
}

// Takes the writer lock for a frame; fails when the write half is gone
// (closed) or broken by an earlier frame.
Async<CommResult<runtime::MutexGuard>> lock_writer(StreamComm::Shared& s) {
  co_return usable_writer(s, co_await s.writer_lock.lock());
}

// The same when the lock is free, taken without a coroutine of its own;
// nothing when it would have to wait.
std::optional<CommResult<runtime::MutexGuard>> lock_writer_now(StreamComm::Shared& s) {
  auto guard = s.writer_lock.try_lock();
  if (!guard) return std::nullopt;
  return usable_writer(s, std::move(*guard));
}

// Writes the whole frames of `writes` in order: what the stream takes at
// once first, the rest as the stream allows, then a flush when the stream
// holds bytes back. Under the writer lock.
Async<CommResult<void>> write_frames(AsyncStream& out, framing::FramedBatches::Writes all, std::string_view label) {
  std::span<std::span<const std::uint8_t>> writes(all);
  auto ok = framing::write_several_now(out, writes, label);
  if (ok && !writes.empty()) ok = co_await framing::write_several_or_fail(out, writes, label);
  if (ok && out.holds_writes()) ok = co_await framing::flush_or_fail(out, label);
  co_return ok;
}

}  // namespace

StreamComm::StreamComm(std::shared_ptr<AsyncStream> stream, StreamCommSettings settings)
    : shared_(std::make_shared<Shared>(std::move(stream), settings)) {}

StreamComm::~StreamComm() = default;

Async<CommResult<void>> StreamComm::send(Message message) {
  auto s = shared_;
  if (s->closed.load(std::memory_order_acquire)) co_return comm_fail(closed_error());
  if (is_receive_data(message)) {
    auto& to_worker = std::get<core::ToWorker>(message);
    auto& data = std::get<core::to_worker::ReceiveData>(to_worker.msg);
    auto pre = co_await run_send_precompression(data);
    if (!pre) co_return comm_fail(pre.error());
    auto guard = co_await lock_writer(*s);
    if (!guard) co_return comm_fail(guard.error());
    co_await sleep_latency(comm_latency());
    const auto write_start = spans::now_ns();
    MidFrame frame(*s->writer);
    auto times = co_await write_receive_data_precompressed(
        *s->writer->stream, to_worker.worker.view(), data.keys, data.from_worker.view(), *pre,
        data.send_start_ns, write_start);
    if (!times) co_return frame.fail<void>(times.error());
    frame.finish();
    record_send_spans(data.keys, *pre, *times);
    auto flushed = co_await framing::flush_or_fail(*s->writer->stream, "message");
    if (!flushed) co_return frame.fail<void>(flushed.error());
    compression::release_later(std::move(message), pre->logical_bytes);
    co_return CommResult<void>{};
  }

  auto guard = lock_writer_now(*s);
  if (!guard) guard.emplace(co_await lock_writer(*s));
  if (!*guard) co_return comm_fail(guard->error());
  if (const auto latency = comm_latency()) co_await runtime::sleep_for(*latency);
  auto frame_bytes = framing::encode_frame(message);
  if (!frame_bytes) co_return comm_fail(frame_bytes.error());
  std::uint8_t type = static_cast<std::uint8_t>(frame_bytes->type);
  std::uint8_t len[4];
  framing::store_u32be(len, static_cast<std::uint32_t>(frame_bytes->body.size()));
  AsyncStream& out = *s->writer->stream;
  MidFrame frame(*s->writer);
  const framing::LabelledBytes pieces[] = {{std::span(&type, 1), "message type"},
                                       {len, "message length"},
                                       {frame_bytes->body, "message body"}};
  auto ok = co_await framing::write_pieces_or_fail(out, pieces);
  if (ok && out.holds_writes()) ok = co_await framing::flush_or_fail(out, "message");
  if (!ok) co_return frame.fail<void>(ok.error());
  frame.finish();
  co_return CommResult<void>{};
}

namespace {

// The frames of `batches` in order, or the first framing error.
CommResult<framing::FramedBatches> frame_batches(std::span<const std::vector<Message>> batches) {
  framing::FramedBatches framed;
  for (const auto& batch : batches) {
    auto ok = framed.append(batch);
    if (!ok) return comm_fail(ok.error());
  }
  return framed;
}

// Writes frames made before (see send_batch) under the writer lock.
Async<CommResult<void>> send_framed(SharedPtr s, CommResult<framing::FramedBatches> framed) {
  if (s->closed.load(std::memory_order_acquire)) co_return comm_fail(closed_error());
  if (!framed) co_return comm_fail(framed.error());
  if (framed->frames() == 0) co_return CommResult<void>{};
  auto writes = framed->writes();
  auto guard = lock_writer_now(*s);
  if (!guard) guard.emplace(co_await lock_writer(*s));
  if (!*guard) co_return comm_fail(guard->error());
  if (const auto latency = comm_latency()) co_await runtime::sleep_for(*latency);
  MidFrame frame(*s->writer);
  auto ok = co_await write_frames(*s->writer->stream, std::move(writes), "message batch");
  if (!ok) co_return frame.fail<void>(ok.error());
  frame.finish();
  co_return CommResult<void>{};
}

// Writes what start_send_batch left of a batch, `written` bytes of its frames
// being out already, under the writer lock it took.
Async<CommResult<void>> finish_framed(SharedPtr s, runtime::MutexGuard guard, framing::FramedBatches framed,
                                      std::size_t written) {
  // start_send_batch marked the write side broken in case this rest were
  // dropped unstarted, half a frame out; from here the frame guard answers.
  s->writer->broken.reset();
  MidFrame frame(*s->writer);
  auto all = framed.writes();
  std::span<std::span<const std::uint8_t>> writes(all);
  while (!writes.empty() && writes.front().size() <= written) {
    written -= writes.front().size();
    writes = writes.subspan(1);
  }
  if (written != 0) writes.front() = writes.front().subspan(written);
  CommResult<void> ok;
  if (!writes.empty()) ok = co_await framing::write_several_or_fail(*s->writer->stream, writes, "message batch");
  if (ok && s->writer->stream->holds_writes()) ok = co_await framing::flush_or_fail(*s->writer->stream, "message batch");
  if (!ok) co_return frame.fail<void>(ok.error());
  frame.finish();
  co_return CommResult<void>{};
}

}  // namespace

// The batches are framed before the coroutine starts: framed, the messages
// are a second copy of their values, let go before the write, which may wait
// on the peer for long.
Async<CommResult<void>> StreamComm::send_batch(std::vector<Message> messages) {
  return send_framed(shared_, frame_batches(std::span(&messages, 1)));
}

SendStart StreamComm::start_send_batch(std::vector<Message> messages) {
  auto s = shared_;
  auto framed = frame_batches(std::span(&messages, 1));
  const auto later = [&] { return SendStart{std::nullopt, send_framed(s, std::move(framed))}; };
  if (s->closed.load(std::memory_order_acquire) || !framed || framed->frames() == 0 || comm_latency()) {
    return later();
  }
  auto guard = lock_writer_now(*s);
  if (!guard) return later();
  if (!*guard) return SendStart{comm_fail(guard->error()), {}};
  AsyncStream& out = *s->writer->stream;
  auto all = framed->writes();
  std::span<std::span<const std::uint8_t>> writes(all);
  std::size_t written = 0;
  for (auto w : writes) written += w.size();
  {
    MidFrame frame(*s->writer);
    auto ok = framing::write_several_now(out, writes, "message batch");
    if (!ok) return SendStart{frame.fail<void>(ok.error()), {}};
    frame.finish();
  }
  if (writes.empty() && !out.holds_writes()) return SendStart{CommResult<void>{}, {}};
  for (auto w : writes) written -= w.size();
  if (written != 0) s->writer->broken = abandoned_error();
  return SendStart{std::nullopt, finish_framed(s, std::move(**guard), std::move(*framed), written)};
}

Async<CommResult<void>> StreamComm::send_batches(std::vector<std::vector<Message>> batches) {
  return send_framed(shared_, frame_batches(batches));
}

namespace {

CommResult<runtime::MutexGuard> usable_reader(StreamComm::Shared& s, runtime::MutexGuard guard) {
  if (!s.reader) return comm_fail(closed_error());
  if (s.reader->broken) return comm_fail(*s.reader->broken);
  return guard;
}

// Takes the reader lock; fails when the connection is closed or its read
// half broken by an earlier frame.
Async<CommResult<runtime::MutexGuard>> lock_reader(StreamComm::Shared& s) {
  if (s.closed.load(std::memory_order_acquire)) co_return comm_fail(closed_error());
  co_return usable_reader(s, co_await s.reader_lock.lock());
}

// The same when the lock is free, taken without a coroutine of its own;
// nothing when it would have to wait.
std::optional<CommResult<runtime::MutexGuard>> lock_reader_now(StreamComm::Shared& s) {
  if (s.closed.load(std::memory_order_acquire)) return comm_fail(closed_error());
  auto guard = s.reader_lock.try_lock();
  if (!guard) return std::nullopt;
  return usable_reader(s, std::move(*guard));
}

Async<CommResult<RawMessage>> receive_raw(SharedPtr s, bool pass_unreadable) {
  auto guard = lock_reader_now(*s);
  if (!guard) guard.emplace(co_await lock_reader(*s));
  if (!*guard) co_return comm_fail(guard->error());
  auto frame = buffered_frame(*s->reader);
  if (!frame) frame.emplace(co_await receive_frame(*s, *s->reader));
  co_return raw_message_of(*s->reader, std::move(*frame), pass_unreadable);
}

}  // namespace

Async<CommResult<void>> StreamComm::read_first_message(std::uint64_t max_bytes) {
  auto s = shared_;
  auto guard = co_await lock_reader(*s);
  if (!guard) co_return comm_fail(guard.error());
  ReadSide& r = *s->reader;
  if (r.first || !r.decoder.idle()) co_return CommResult<void>{};
  r.decoder.guard_next_frame(max_bytes);
  auto frame = buffered_frame(r);
  if (!frame) frame.emplace(co_await receive_frame(*s, r));
  if (!*frame) co_return comm_fail(frame->error());
  r.first.emplace(std::move(**frame));
  co_return CommResult<void>{};
}

Async<CommResult<Message>> StreamComm::recv() {
  // The next frame may be read by another receiver while a data frame is
  // decompressed off the loop: recv_raw lets the reader lock go.
  auto raw = co_await receive_raw(shared_, false);
  if (!raw) co_return comm_fail(raw.error());
  if (auto* m = std::get_if<Message>(&*raw)) co_return std::move(*m);
  co_return co_await decompress_on_blocking_pool(std::get<CompressedReceiveData>(std::move(*raw)));
}

Async<CommResult<RawMessage>> StreamComm::recv_raw() { return receive_raw(shared_, true); }

std::optional<CommResult<RawMessage>> StreamComm::recv_raw_buffered() {
  auto s = shared_;
  auto guard = lock_reader_now(*s);
  // A closed or broken connection is reported by the next recv_raw.
  if (!guard || !*guard) return std::nullopt;
  auto frame = buffered_frame(*s->reader);
  if (!frame) return std::nullopt;
  return raw_message_of(*s->reader, std::move(*frame), true);
}

Async<CommResult<std::vector<Message>>> StreamComm::recv_batch(std::size_t max) {
  auto s = shared_;
  auto guard = lock_reader_now(*s);
  if (!guard) guard.emplace(co_await lock_reader(*s));
  if (!*guard) co_return comm_fail(guard->error());
  ReadSide& r = *s->reader;
  std::optional<spans::BatchSpan> span;
  if (spans::on()) span.emplace();
  std::vector<Message> out;
  for (;;) {
    // A message whose bytes are all read is taken without a wait or a
    // coroutine of its own.
    auto frame = buffered_frame(r);
    if (!frame) {
      // receive_frame, without a coroutine of its own: a receive mostly
      // waits here once per batch.
      FrameAbandon abandon{r};
      frame.emplace(co_await framing::read_frame(r.in, r.decoder, s->closed));
      abandon.done = true;
      note_frame_failure(r, *frame);
    }
    // A message is some hundreds of bytes: room for as many as the bytes
    // read can hold (a frame takes some tens of bytes at least), not for
    // `max` of them, which would be a large block to take and give back
    // for the one or two messages a read mostly brings.
    if (out.empty() && *frame) {
      out.reserve(std::min(std::max<std::size_t>(max, 1), 1 + r.in.buffered() / kFewestFrameBytes));
    }
    if (auto taken = append_message(r, *frame, out); !taken) {
      // Messages already decoded are returned; the connection is now broken
      // (or closed), so the next receive reports the error.
      if (out.empty()) co_return comm_fail(taken.error());
      break;
    }
    if (out.size() >= max) break;
    if (r.in.buffered() < 4) break;
  }
  if (span) span->set_count(out.size());
  co_return out;
}

Async<CommResult<WriteTimes>> StreamComm::send_precompressed(std::string target,
                                                             std::span<const OutgoingKey> keys,
                                                             std::string from_worker,
                                                             std::uint64_t send_start_ns,
                                                             const PreCompressedReceiveData& pre) {
  auto s = shared_;
  if (s->closed.load(std::memory_order_acquire)) co_return comm_fail(closed_error());
  if (pre.containers.size() < keys.size()) {
    co_return comm_fail(key_count_mismatch(keys.size(), pre.containers.size()));
  }
  auto guard = co_await lock_writer(*s);
  if (!guard) co_return comm_fail(guard.error());
  const auto write_start = spans::now_ns();
  co_await sleep_latency(comm_latency());
  co_await sleep_latency(peer_latency());
  MidFrame frame(*s->writer);
  auto times = co_await write_receive_data_precompressed(*s->writer->stream, target, keys,
                                                         from_worker, pre, send_start_ns, write_start);
  if (!times) co_return frame.fail<WriteTimes>(times.error());
  auto flushed = co_await framing::flush_or_fail(*s->writer->stream, "precompressed ReceiveData");
  if (!flushed) co_return frame.fail<WriteTimes>(flushed.error());
  frame.finish();
  co_return *times;
}

std::uint64_t StreamComm::bytes_written() const noexcept {
  auto stream = shared_->stream.lock();
  return stream ? stream->bytes_written() : 0;
}

void StreamComm::close() {
  auto s = shared_;
  if (s->closed.exchange(true, std::memory_order_acq_rel)) return;
  // A read waiting on the stream ends now; writes are left to finish.
  if (auto stream = s->stream.lock()) {
    boost::asio::post(s->executor, [stream] { stream->cancel_read(); });
  }
  if (runtime::in_runtime()) {
    runtime::spawn(s->executor, close_task(s));
    return;
  }
  bool released = false;
  if (auto writer_guard = s->writer_lock.try_lock()) {
    s->writer.reset();
    if (auto reader_guard = s->reader_lock.try_lock()) {
      s->reader.reset();
      released = true;
    }
  }
  // A half still held (a receive was waiting, or a send writing) is let go
  // on the stream's loop once its holder is done: otherwise the stream
  // would stay open and the peer would never see the end.
  if (!released) runtime::spawn(s->executor, close_task(s));
}

}  // namespace zelkor::comm
