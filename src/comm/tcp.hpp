#pragma once
// Plain TCP: the transport for host-and-port addresses, its listener, and
// the TCP byte stream under their StreamComm connections. Nagle's algorithm
// is off on every connection.

#include <memory>
#include <string>
#include <string_view>

#include "comm/comm.hpp"
#include "comm/stream_comm.hpp"

namespace zelkor::comm {

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(StreamCommSettings settings = {}) : settings_(settings) {}
  Async<CommResult<std::unique_ptr<Listener>>> listen(std::string address) override;
  Async<CommResult<std::unique_ptr<Comm>>> connect(std::string address) override;

 private:
  StreamCommSettings settings_;
};

}  // namespace zelkor::comm
