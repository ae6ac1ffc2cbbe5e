/*
 * Moves bytes between the framing code and an AsyncStream and turns stream outcomes into
 * CommResult values. Writes end in write_pieces_or_fail, which hands labelled fields to one
 * write_all and works out from the byte count which field failed. Reads end in
 * read_exact_or_closed, which drains the BufferedReader before it touches the stream; read_growing
 * calls it step by step for fields of announced length. An aborted stream operation leaves as an
 * exception, not as a result. A failed call may already have moved some bytes, so the position
 * within the frame is then unknown.
 */
#include "comm/stream_io.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/compression/fresh_pages.hpp"
#include "core/observe/log.hpp"

namespace zelkor::comm {

AsyncStream::~AsyncStream() = default;

runtime::Async<GatherResult> AsyncStream::write_all(
    std::span<const std::span<const std::uint8_t>> pieces) {
  GatherResult result;
  for (auto piece : pieces) {
    std::size_t done = 0;
    while (done < piece.size()) {
      // A short write is normal: the loop offers the rest of the piece again until it has all
      // gone.
      auto n = co_await write_some(piece.subspan(done));
      if (!n) {
        result.error = std::move(n.error());
        co_return result;
      }
      // A zero-byte write of a non-empty rest would repeat forever, so it ends the call as an
      // error.
      if (*n == 0) {
        result.error = StreamError{0, "write zero"};
        co_return result;
      }
      done += *n;
      result.written += *n;
    }
  }
  co_return result;
}

namespace tcp {

bool is_no_buffer_space(const StreamError& error) {
  if (error.os_code == 55 || error.os_code == 105) return true;
  // Errors with another code are still recognised by their text. Folding only ASCII letters keeps
  // the match independent of the locale.
  std::string lower = error.text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("no buffer space available") != std::string::npos ||
         lower.find("enobufs") != std::string::npos;
}

runtime::Async<CommResult<void>> write_pieces_or_fail(AsyncStream& stream,
                                                      std::span<const LabelledBytes> pieces) {
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(pieces.size());
  for (const auto& p : pieces) {
    // Empty stretches add no bytes and are left out. The spans only point at the caller's memory,
    // which must stay valid until the write has finished.
    if (!p.bytes.empty()) spans.push_back(p.bytes);
    for (auto m : p.more) {
      if (!m.empty()) spans.push_back(m);
    }
  }
  auto result = co_await stream.write_all(spans);
  // Pieces written whole count, as if each had been written on its own.
  std::size_t whole = 0;
  std::size_t failed = 0;
  // Finds the first piece that was not written whole. With lengths 10, 20 and 30 and an error
  // after 25 bytes, the first piece fits, 10 + 20 exceeds 25, and the loop stops at index 1: 10
  // bytes are counted and the second label is reported.
  for (; failed < pieces.size(); ++failed) {
    const std::size_t len = pieces[failed].size();
    if (result.error && whole + len > result.written) break;
    whole += len;
  }
  STREAM_BYTES_WRITTEN.fetch_add(whole, std::memory_order_relaxed);
  if (!result.error) co_return CommResult<void>{};
  if (result.error->aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
  // If the written count covers all the pieces despite the error, the loop above never broke, and
  // the last label stands in.
  const std::string_view label = failed < pieces.size() ? pieces[failed].label : pieces.back().label;
  if (is_no_buffer_space(*result.error)) {
    ZLOG_WARN("transfers",
              "ENOBUFS while writing {}; tearing the connection down (the transfer is re-issued, "
              "never resumed mid-stream)",
              label);
  }
  co_return comm_fail(CommError::io(fmt::format("writing {}: {}", label, result.error->text)));
}

runtime::Async<CommResult<void>> write_all_or_fail(AsyncStream& stream,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::string_view label) {
  // The piece lives in this coroutine's frame, so the span over it stays valid across the await.
  const LabelledBytes piece{bytes, label};
  co_return co_await write_pieces_or_fail(stream, std::span(&piece, 1));
}

runtime::Async<CommResult<void>> flush_or_fail(AsyncStream& stream, std::string_view label) {
  auto r = co_await stream.flush();
  if (r) co_return CommResult<void>{};
  if (r.error().aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if (is_no_buffer_space(r.error())) {
    ZLOG_WARN("transfers", "ENOBUFS while flushing {}; tearing the connection down", label);
  }
  co_return comm_fail(CommError::io(fmt::format("flushing {}: {}", label, r.error().text)));
}

runtime::Async<CommResult<void>> read_exact_or_closed(BufferedReader& reader,
                                                      std::span<std::uint8_t> dest,
                                                      const std::atomic<bool>& closed) {
  // A read served wholly from the buffer never reaches the check inside the loop, so this one is
  // what stops it after a close.
  if (closed.load(std::memory_order_acquire)) co_return comm_fail(CommError::channel_closed());
  std::size_t filled = 0;
  while (filled < dest.size()) {
    if (reader.pos < reader.end) {
      std::size_t n = std::min(reader.end - reader.pos, dest.size() - filled);
      std::memcpy(dest.data() + filled, reader.buffer.data() + reader.pos, n);
      reader.pos += n;
      filled += n;
      continue;
    }
    // Checked before every read of the stream: close() sets the flag before
    // it cancels a pending read on the stream's executor.
    if (closed.load(std::memory_order_acquire)) co_return comm_fail(CommError::channel_closed());
    // The buffer is empty here, so refilling it loses nothing. A rest at least as large as the
    // buffer is read straight into dest, saving a copy: with 300000 bytes wanted and 1000
    // buffered, 299000 remain and go direct; once fewer than 262144 remain, reads go through the
    // buffer.
    const bool direct = dest.size() - filled >= reader.buffer.size();
    auto target = direct ? dest.subspan(filled) : std::span<std::uint8_t>(reader.buffer);
    auto n = co_await reader.stream->read_some(target);
    if (!n) {
      // Tested before the abort, because a close cancels the pending read and must show up as
      // ChannelClosed rather than as a cancellation of the caller.
      if (closed.load(std::memory_order_acquire)) co_return comm_fail(CommError::channel_closed());
      if (n.error().aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return comm_fail(CommError::io(n.error().text));
    }
    if (*n == 0) co_return comm_fail(CommError::io("early eof"));
    if (direct) {
      filled += *n;
    } else {
      // Nothing is counted as filled yet; the next round copies from the buffer, and bytes beyond
      // dest stay there for the next call.
      reader.pos = 0;
      reader.end = *n;
    }
  }
  STREAM_BYTES_READ.fetch_add(dest.size(), std::memory_order_relaxed);
  co_return CommResult<void>{};
}

runtime::Async<CommResult<void>> read_growing(BufferedReader& reader, ReceiveBuffer& out,
                                              std::uint64_t len, const std::atomic<bool>& closed) {
  out.clear();
  // For a len of 1000000 the steps are 262144, 262144 and 475712: the first is capped by the read
  // buffer size, the second by what has arrived, the last by what is left.
  std::size_t got = 0;
  while (got < len) {
    // Each step at most doubles what has arrived so far, so an announced
    // length costs memory only once its bytes are really coming.
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(len - got, std::max(kReadBufferSize, got)));
    if (!out.resize_unset(got + step)) {
      co_return comm_fail(CommError::serialization(
          fmt::format("could not allocate {} bytes for a field of {} bytes", got + step, len)));
    }
    // Pool threads map the new room while this one fills it from the socket.
    compression::populate_ahead(out.data() + got, step);
    auto ok = co_await read_exact_or_closed(reader, std::span(out.data() + got, step), closed);
    if (!ok) co_return ok;
    got += step;
  }
  co_return CommResult<void>{};
}

}  // namespace tcp
}  // namespace zelkor::comm
