#pragma once
// The TLS client configuration of "wss://" dials: it trusts exactly the
// built-in public certificate authorities and presents no certificate. Built
// on first use and shared by every later dial of the process. Heavy (Asio
// SSL): included only by the WebSocket sources and tests.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "comm/comm_error.hpp"
#include "comm/tls/tls_config.hpp"
#include "core/base/error.hpp"

namespace zelkor::comm::ws {

using SslContext = boost::asio::ssl::context;

// The built-in anchors, parsed.
CommResult<std::vector<tls::Der>> public_roots();

// The shared configuration, or why it could not be built (a broken built-in
// anchor list; then no "wss://" dial can succeed).
const core::Result<std::shared_ptr<SslContext>>& webpki_client_config();

}  // namespace zelkor::comm::ws
