#pragma once
// TLS run over any AsyncStream (the WebSocket byte stream), so the inner
// mutual-TLS layer sits between the WebSocket messages and the framed
// connection. Errors of the stream underneath keep their own text.

#include <memory>
#include <string>

#include "comm/async_stream.hpp"
#include "core/base/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zelkor::comm::ws {

using TlsOverStream = core::Result<std::shared_ptr<AsyncStream>>;

// The client side: verifies the server's chain with `context` and its
// certificate for the DNS name `server_name`. The text of a failed
// handshake otherwise (kConnectionLost); cancellation is rethrown.
runtime::Async<TlsOverStream> tls_client_over(std::shared_ptr<AsyncStream> under, boost::asio::ssl::context& context,
                                              std::string server_name);

// The server side, as `context` demands of its clients.
runtime::Async<TlsOverStream> tls_server_over(std::shared_ptr<AsyncStream> under, boost::asio::ssl::context& context);

}  // namespace zelkor::comm::ws
