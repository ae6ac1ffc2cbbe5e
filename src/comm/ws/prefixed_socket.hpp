#pragma once
// PrefixedSocket: a TCP socket whose reads first hand out bytes already read
// from it. The listener reads a client's upgrade request itself, and a
// client may send its first frames in the same write: those bytes must
// reach the WebSocket layer, which reads from this stream.
//
// Included by the WebSocket sources only: it brings in Asio and Beast.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

namespace zelkor::comm::ws {

class PrefixedSocket
    : public boost::beast::buffered_read_stream<boost::asio::ip::tcp::socket, boost::beast::flat_buffer> {
 public:
  PrefixedSocket(boost::asio::ip::tcp::socket socket, std::span<const std::uint8_t> already_read)
      : buffered_read_stream(std::move(socket)) {
    auto room = buffer().prepare(already_read.size());
    if (!already_read.empty()) std::memcpy(room.data(), already_read.data(), already_read.size());
    buffer().commit(already_read.size());
  }
};

// The WebSocket layer closes its connection through these (found by ADL).
inline void teardown(boost::beast::role_type role, PrefixedSocket& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, PrefixedSocket& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace zelkor::comm::ws
