#include "comm/ws/byte_stream.hpp"

#include "comm/asio_stream.hpp"

namespace zelkor::comm::ws {

StreamError ws_error(const boost::system::error_code& ec) {
  StreamError e = stream_error(ec);
  // The WebSocket layer answers operation_aborted to every operation once it
  // has failed, so the code alone tells nothing of a cancellation: readers
  // mark their own.
  e.aborted = false;
  return e;
}

bool is_closed_error(const boost::system::error_code& ec) {
  return ec == boost::beast::websocket::error::closed;
}

std::string closed_text(const boost::beast::websocket::close_reason& reason) {
  if (reason.code == boost::beast::websocket::close_code::none) return "ws closed";
  return fmt::format("ws closed: code={} reason={}", static_cast<unsigned>(reason.code),
                     std::string_view(reason.reason.data(), reason.reason.size()));
}

}  // namespace zelkor::comm::ws
