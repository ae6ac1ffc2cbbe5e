#pragma once
// WsTransport: the binary message protocol over WebSocket, so roles can
// reach each other through HTTP proxies. A listener upgrades only requests
// for the transport's own path; dialling tries the address's dial hosts in
// order (see address.hpp). "wss://" is for dialling through a proxy that
// terminates TLS, verified against the built-in public authorities; a
// listener never speaks that TLS itself. With an InnerTls, both ends also
// run mutual TLS inside the WebSocket byte stream.

#include <memory>
#include <optional>
#include <string>

#include "comm/comm.hpp"
#include "comm/stream_comm.hpp"
#include "comm/ws/inner_tls.hpp"

namespace zelkor::comm::ws {

class WsTransport final : public Transport {
 public:
  // `wss_client_config` replaces the built-in public authorities for
  // "wss://" dials; left empty everywhere but in tests with their own CA.
  explicit WsTransport(std::string path, std::optional<InnerTls> inner = std::nullopt,
                       StreamCommSettings settings = {},
                       std::shared_ptr<boost::asio::ssl::context> wss_client_config = nullptr);

  Async<CommResult<std::unique_ptr<Listener>>> listen(std::string address) override;
  Async<CommResult<std::unique_ptr<Comm>>> connect(std::string address) override;
  // "ws://127.0.0.1:0" followed by the served path.
  std::string new_address() override;

  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  std::optional<InnerTls> inner_;
  StreamCommSettings settings_;
  std::shared_ptr<boost::asio::ssl::context> wss_client_config_;
};

}  // namespace zelkor::comm::ws
