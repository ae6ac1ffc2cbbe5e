#pragma once
// The inner mutual-TLS layer of WebSocket connections: TLS run inside the
// WebSocket byte stream, end to end between two roles, whatever proxy
// terminates the outer connection. Both sides demand certificates that chain
// to the configuration's CA roots; the server name is fixed, so every
// listening role's certificate must be valid for the DNS name
// kInnerServerName.

#include <memory>
#include <string_view>

#include "comm/comm_error.hpp"
#include "comm/tls/tls_config.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zelkor::comm::ws {

inline constexpr std::string_view kInnerServerName = "zelkor-ws-mtls";

struct InnerTls {
  // Trusts exactly the CA roots; presents the role's certificate and key
  // when the configuration has both.
  std::shared_ptr<boost::asio::ssl::context> client_config;
  // Present exactly when the configuration has a certificate and key:
  // without it the transport can dial but not listen.
  std::shared_ptr<boost::asio::ssl::context> server_config;

  // Ignores require_client_cert (the inner server always demands a client
  // certificate) and skip_server_verification (servers are always verified).
  static CommResult<InnerTls> build(const tls::TlsConfig& config);
};

}  // namespace zelkor::comm::ws
