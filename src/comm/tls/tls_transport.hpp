#pragma once
// The transport of "tls://" addresses: TCP with a TLS layer under the same
// framed connection as plain TCP. Every client side verifies the server's
// chain against the configuration's CA roots and the server name (the
// override, or the dialled host); the server side exists only with a
// certificate and key, and demands client certificates when asked to.
// Accepted connections owe their handshake to establish(), so a slow or
// failing peer holds up no other admission.

#include <memory>
#include <optional>
#include <string>

#include "comm/comm.hpp"
#include "comm/stream_comm.hpp"
#include "comm/tls/tls_config.hpp"

namespace zelkor::comm::tls {

class TlsTransport final : public Transport {
 public:
  struct Contexts;

  static CommResult<std::shared_ptr<TlsTransport>> create(const TlsConfig& config,
                                                          std::optional<std::string> server_name_override,
                                                          StreamCommSettings settings = {});

  TlsTransport(std::shared_ptr<Contexts> contexts, std::optional<std::string> server_name_override,
               StreamCommSettings settings);
  ~TlsTransport() override;

  Async<CommResult<std::unique_ptr<Listener>>> listen(std::string address) override;
  Async<CommResult<std::unique_ptr<Comm>>> connect(std::string address) override;
  std::string new_address() override;

 private:
  std::shared_ptr<Contexts> contexts_;
  std::optional<std::string> server_name_override_;
  StreamCommSettings settings_;
};

}  // namespace zelkor::comm::tls
