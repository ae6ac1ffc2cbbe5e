#pragma once
// TLS material of one role, loaded from PEM files: its own certificate chain
// and private key (for serving, and as client certificate), and the CA
// certificates that verify the peer. Certificates and keys are kept as DER
// bytes, so this header needs no TLS library.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/comm_error.hpp"

namespace zelkor::comm::tls {

using Der = std::vector<std::uint8_t>;

struct PrivateKeyDer {
  enum class Encoding : std::uint8_t { Pkcs1Rsa, Pkcs8, Sec1Ec };
  Encoding encoding = Encoding::Pkcs8;
  Der der;
};

struct TlsConfig {
  // Absent without a certificate file; empty when the file holds none.
  std::optional<std::vector<Der>> cert_chain;
  std::shared_ptr<const PrivateKeyDer> key;
  // Trust anchors, each checked to be a usable certificate; empty without a
  // CA file, and then no peer certificate verifies.
  std::shared_ptr<const std::vector<Der>> ca_roots = std::make_shared<const std::vector<Der>>();
  // A server demands a client certificate that leads to one of ca_roots.
  bool require_client_cert = false;
  // A client accepts any server certificate. Off unless a caller sets it;
  // nothing in the system does.
  bool skip_server_verification = false;

  static CommResult<TlsConfig> from_files(const std::optional<std::string>& cert_path,
                                          const std::optional<std::string>& key_path,
                                          const std::optional<std::string>& ca_path);
};

// Every certificate section of a PEM file, in file order; other sections are
// skipped. A file without certificates gives an empty list.
CommResult<std::vector<Der>> load_cert_pem(const std::string& path);
// The same for PEM text in memory.
CommResult<std::vector<Der>> parse_cert_pem(std::string_view text);

}  // namespace zelkor::comm::tls
