#pragma once
// WsTransport: the binary message protocol over WebSocket, so roles can
// reach each other through HTTP proxies. A listener upgrades only requests
// for the transport's own path; dialling tries the address's dial hosts in
// order (see address.hpp). "wss://" is for dialling through a proxy that
// terminates TLS; a listener never speaks TLS itself.

#include <memory>
#include <string>

#include "comm/comm.hpp"
#include "comm/stream_comm.hpp"

namespace zelkor::comm::ws {

class WsTransport final : public Transport {
 public:
  explicit WsTransport(std::string path, StreamCommSettings settings = {})
      : path_(std::move(path)), settings_(settings) {}

  Async<CommResult<std::unique_ptr<Listener>>> listen(std::string address) override;
  Async<CommResult<std::unique_ptr<Comm>>> connect(std::string address) override;
  // "ws://127.0.0.1:0" followed by the served path.
  std::string new_address() override;

  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  StreamCommSettings settings_;
};

}  // namespace zelkor::comm::ws
