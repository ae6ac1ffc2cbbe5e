#include "comm/framing/frame_reader.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "comm/framing/stream_io.hpp"
#include "comm/spans.hpp"

namespace zelkor::comm::framing {

namespace {

// When bytes just read arrived, for the spans of data frames.
std::uint64_t read_time() { return spans::on() ? spans::now_ns() : 0; }

}  // namespace

std::optional<CommResult<DecodedFrame>> take_buffered_frame(BufferedReader& reader, FrameDecoder& decoder) {
  // One return, so the frame is made in the caller's place.
  std::optional<CommResult<DecodedFrame>> frame;
  while (!frame && reader.pos < reader.end) {
    const std::size_t n = decoder.feed_into(std::span(reader.buffer.data() + reader.pos, reader.end - reader.pos),
                                            reader.read_ns, frame);
    reader.pos += n;
    STREAM_BYTES_READ.fetch_add(n, std::memory_order_relaxed);
  }
  return frame;
}

runtime::Async<CommResult<DecodedFrame>> read_frame(BufferedReader& reader, FrameDecoder& decoder,
                                                    const std::atomic<bool>& closed) {
  if (closed.load(std::memory_order_acquire)) co_return comm_fail(CommError::channel_closed());
  for (;;) {
    if (auto frame = take_buffered_frame(reader, decoder)) co_return std::move(*frame);
    // Checked before every read of the stream: close() sets the flag before
    // it cancels a pending read on the stream's executor.
    if (closed.load(std::memory_order_acquire)) {
      decoder.reset();
      co_return comm_fail(CommError::channel_closed());
    }
    // Everything buffered is taken: growing moves no byte that counts. A
    // guarded frame is read through the small buffer: a peer that has not
    // sent a whole frame yet gets no large one.
    if (reader.end > 0 && reader.buffer.size() < kReadBufferSize && !decoder.guarded()) {
      reader.buffer.resize(kReadBufferSize);
    }
    auto room = decoder.room();
    if (!room) co_return comm_fail(room.error());
    const bool direct = room->size() >= reader.buffer.size();
    auto n = co_await reader.stream->read_some(direct ? *room : std::span<std::uint8_t>(reader.buffer));
    if (!n) {
      if (closed.load(std::memory_order_acquire)) {
        decoder.reset();
        co_return comm_fail(CommError::channel_closed());
      }
      // The caller abandons the frame along with the read.
      if (n.error().aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
      decoder.reset();
      co_return comm_fail(CommError::io(n.error().text));
    }
    if (*n == 0) {
      decoder.reset();
      co_return comm_fail(CommError::io("early eof"));
    }
    if (!direct) {
      reader.pos = 0;
      reader.end = *n;
      reader.read_ns = read_time();
      continue;
    }
    STREAM_BYTES_READ.fetch_add(*n, std::memory_order_relaxed);
    auto filled = decoder.commit(*n);
    if (filled.outcome) co_return std::move(*filled.outcome);
  }
}

}  // namespace zelkor::comm::framing
