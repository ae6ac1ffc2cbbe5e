#pragma once
// AsyncStream over an Asio stream (a TCP socket, or a TLS stream on one).
// Heavy: included only by the transports' .cpp files.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include "comm/async_stream.hpp"

namespace zelkor::comm {

StreamError stream_error(const boost::system::error_code& ec);
// End of file, or a TLS peer gone without its closing alert: the frame layer
// tells a clean end between frames from a cut inside one.
bool is_stream_end(const boost::system::error_code& ec);

// `S` is an Asio stream whose lowest layer is a TCP socket. An end of the
// stream after which nothing more can come (TCP end of file, or a TLS peer
// that closed without saying goodbye at a frame boundary) reads as 0.
template <class S>
class AsioStream final : public AsyncStream {
 public:
  explicit AsioStream(S stream) : stream_(std::move(stream)) {}

  runtime::Async<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    namespace asio = boost::asio;
    // The read listens to its own signal, which both the caller's
    // cancellation and cancel_read() raise; a write in flight is untouched.
    auto state = co_await asio::this_coro::cancellation_state;
    auto outer = state.slot();
    if (outer.is_connected()) {
      outer.assign([this](asio::cancellation_type type) { read_cancel_.emit(type); });
    }
    auto [ec, n] = co_await stream_.async_read_some(
        asio::buffer(buffer.data(), buffer.size()),
        asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    if (outer.is_connected()) outer.clear();
    if (is_stream_end(ec)) co_return std::size_t{0};
    if (ec) co_return std::unexpected(stream_error(ec));
    co_return n;
  }

  runtime::Async<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    namespace asio = boost::asio;
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), counting(),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(stream_error(ec));
    co_return n;
  }

  runtime::Async<GatherResult> write_all(std::span<const std::span<const std::uint8_t>> pieces) override {
    namespace asio = boost::asio;
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (auto p : pieces) buffers.emplace_back(p.data(), p.size());
    auto [ec, n] = co_await asio::async_write(stream_, buffers, counting(), asio::as_tuple(asio::use_awaitable));
    GatherResult result;
    result.written = n;
    if (ec) result.error = stream_error(ec);
    co_return result;
  }

  // A byte stream keeps no boundaries between writes.
  runtime::Async<GatherResult> write_several(std::span<const std::span<const std::uint8_t>> writes) override {
    return write_all(writes);
  }

  IoResult<std::size_t> write_now(std::span<const std::span<const std::uint8_t>> writes) override {
    if constexpr (!std::is_same_v<S, boost::asio::ip::tcp::socket>) {
      // A TLS record may be half written when the socket fills up.
      return std::size_t{0};
    } else {
      namespace asio = boost::asio;
      boost::system::error_code ec;
      // Only synchronous calls see this mode: a full socket then fails
      // at once rather than blocking the loop.
      if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
      if (ec) return std::size_t{0};
      constexpr std::size_t kMostAtOnce = 16;
      std::array<asio::const_buffer, kMostAtOnce> buffers;
      const std::size_t count = std::min(writes.size(), kMostAtOnce);
      for (std::size_t i = 0; i < count; ++i) buffers[i] = asio::buffer(writes[i].data(), writes[i].size());
      const std::size_t n = stream_.write_some(std::span(buffers.data(), count), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
      if (ec) return std::unexpected(stream_error(ec));
      add_written(n);
      return n;
    }
  }

  runtime::Async<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  bool holds_writes() const noexcept override { return false; }

  runtime::Async<void> shutdown() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
  }

  void cancel_read() override { read_cancel_.emit(boost::asio::cancellation_type::terminal); }

  runtime::Executor executor() override { return stream_.get_executor(); }

 private:
  // Writes everything, as asio::transfer_all does, counting each step's bytes.
  auto counting() {
    return [this, base = bytes_written()](const boost::system::error_code& ec, std::size_t n) {
      add_written(base + n - bytes_written());
      return boost::asio::transfer_all()(ec, n);
    };
  }

  S stream_;
  boost::asio::cancellation_signal read_cancel_;
};

}  // namespace zelkor::comm
