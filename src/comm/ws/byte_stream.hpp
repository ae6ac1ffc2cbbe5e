#pragma once
// WsByteStream: an established WebSocket connection as a byte stream, so the
// framed connection runs over it unchanged. Every write becomes binary
// messages of at most the write chunk size; reads hand out the payloads of
// received binary messages back to back (message boundaries mean nothing).
// Text messages and close frames are errors; pings are answered by the
// WebSocket layer.
//
// Included by the WebSocket sources and tests only: it brings in Beast.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "comm/async_stream.hpp"
#include "comm/ws/write_chunk.hpp"

namespace zelkor::comm::ws {

// A received message may carry at most this much. Our peers send every
// message as one frame of at most the write chunk size (8 MiB by default).
// The WebSocket layer bounds messages only, so a frame may also take up to
// this size rather than 16 MiB of its own.
inline constexpr std::size_t kMaxIncomingMessage = 64 * 1024 * 1024;
// Outgoing frames are gathered (and masked, on the dialling side) in a
// buffer of this size before they go to the stream underneath.
inline constexpr std::size_t kWriteBufferBytes = 128 * 1024;

// The WebSocket settings both ends use, applied before the handshake.
template <class Ws>
void apply_connection_settings(Ws& ws) {
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(kMaxIncomingMessage);
  ws.write_buffer_bytes(kWriteBufferBytes);
}

StreamError ws_error(const boost::system::error_code& ec);
bool is_closed_error(const boost::system::error_code& ec);
// "ws closed", or "ws closed: code=<code> reason=<reason>" when the peer's
// close frame carried a status.
std::string closed_text(const boost::beast::websocket::close_reason& reason);

template <class NextLayer>
class WsByteStream final : public AsyncStream {
 public:
  using Ws = boost::beast::websocket::stream<NextLayer>;

  explicit WsByteStream(Ws ws) : ws_(std::move(ws)) {}

  runtime::Async<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    namespace asio = boost::asio;
    while (read_pos_ >= read_buf_.size()) {
      if (ended_) co_return std::size_t{0};
      // The read listens to its own signal, raised by the caller's
      // cancellation and by cancel_read(); writes go on. A cancelled read
      // leaves the WebSocket unusable, as any abandoned frame would.
      auto state = co_await asio::this_coro::cancellation_state;
      auto outer = state.slot();
      if (outer.is_connected()) {
        outer.assign([this](asio::cancellation_type type) {
          read_cancelled_ = true;
          read_cancel_.emit(type);
        });
      }
      incoming_.clear();
      auto [ec, n] = co_await ws_.async_read(
          incoming_, asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
      if (outer.is_connected()) outer.clear();
      if (ec) {
        // The peer's close is reported once; the next read sees the end.
        ended_ = true;
        if (is_closed_error(ec)) co_return std::unexpected(StreamError{0, closed_text(ws_.reason()), false});
        auto error = ws_error(ec);
        // The WebSocket layer also answers operation_aborted once it has
        // failed for another reason; only our own cancellation is one.
        error.aborted = read_cancelled_;
        co_return std::unexpected(std::move(error));
      }
      if (ws_.got_text()) {
        co_return std::unexpected(StreamError{0, "ws text frame on binary-only transport", false});
      }
      auto data = incoming_.cdata();
      read_buf_.assign(static_cast<const std::uint8_t*>(data.data()),
                       static_cast<const std::uint8_t*>(data.data()) + data.size());
      read_pos_ = 0;
    }
    std::size_t n = std::min(buffer.size(), read_buf_.size() - read_pos_);
    std::memcpy(buffer.data(), read_buf_.data() + read_pos_, n);
    read_pos_ += n;
    co_return n;
  }

  runtime::Async<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    namespace asio = boost::asio;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), ws_write_chunk()));
    auto [ec, written] = co_await ws_.async_write(asio::buffer(data.data(), n), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ws_error(ec));
    add_written(n);
    co_return n;
  }

  // The pieces go out as few messages as the chunk size allows, each
  // gathered from the pieces without copying them first.
  runtime::Async<GatherResult> write_all(std::span<const std::span<const std::uint8_t>> pieces) override {
    namespace asio = boost::asio;
    GatherResult result;
    const std::uint64_t chunk = ws_write_chunk();
    std::vector<asio::const_buffer> message;
    std::size_t piece = 0;
    std::size_t offset = 0;
    while (piece < pieces.size()) {
      message.clear();
      std::uint64_t size = 0;
      while (piece < pieces.size() && size < chunk) {
        auto rest = pieces[piece].subspan(offset);
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), chunk - size));
        if (take > 0) message.emplace_back(rest.data(), take);
        size += take;
        offset += take;
        if (offset == pieces[piece].size()) {
          ++piece;
          offset = 0;
        }
      }
      if (size == 0) break;
      auto [ec, n] = co_await ws_.async_write(message, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        result.error = ws_error(ec);
        co_return result;
      }
      result.written += size;
      add_written(size);
    }
    co_return result;
  }

  // Every write goes out whole before it completes: nothing is held back.
  runtime::Async<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  // Sends a close frame without a status, once.
  runtime::Async<void> shutdown() override {
    namespace asio = boost::asio;
    if (closing_) co_return;
    closing_ = true;
    co_await ws_.async_close(boost::beast::websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
  }

  void cancel_read() override {
    read_cancelled_ = true;
    read_cancel_.emit(boost::asio::cancellation_type::terminal);
  }

  runtime::Executor executor() override { return ws_.get_executor(); }

 private:
  Ws ws_;
  boost::beast::flat_buffer incoming_;
  std::vector<std::uint8_t> read_buf_;
  std::size_t read_pos_ = 0;
  bool ended_ = false;
  bool read_cancelled_ = false;
  bool closing_ = false;
  boost::asio::cancellation_signal read_cancel_;
};

}  // namespace zelkor::comm::ws
