#pragma once
// TLS material for tests: generated self-signed PEMs written into a private
// temporary directory, and transports built from them.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/tls/self_signed.hpp"
#include "comm/tls/tls_config.hpp"
#include "comm/tls/tls_transport.hpp"
#include "comm/ws/inner_tls.hpp"
#include "comm/ws/transport.hpp"
#include "worker_dirs.hpp"

namespace zelkor::test {

inline std::string write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path.string();
}

// One role's certificate and key files (the certificate also serves as the
// peer's CA file).
struct TlsFiles {
  std::string cert;
  std::string key;
};

inline TlsFiles write_material(const TempDir& dir, const std::string& stem,
                               std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"}) {
  auto pems = comm::tls::generate_self_signed_pems(std::move(names));
  EXPECT_TRUE(pems) << pems.error().to_text();
  return TlsFiles{write_text(dir.path() / (stem + ".crt"), pems->cert_pem),
                  write_text(dir.path() / (stem + ".key"), pems->key_pem)};
}

inline std::shared_ptr<comm::tls::TlsTransport> tls_transport(const std::optional<std::string>& cert,
                                                              const std::optional<std::string>& key,
                                                              const std::optional<std::string>& ca,
                                                              bool require_client_cert = false,
                                                              std::optional<std::string> server_name = {}) {
  auto config = comm::tls::TlsConfig::from_files(cert, key, ca);
  EXPECT_TRUE(config) << config.error().to_text();
  config->require_client_cert = require_client_cert;
  auto transport = comm::tls::TlsTransport::create(*config, std::move(server_name));
  EXPECT_TRUE(transport) << transport.error().to_text();
  return *transport;
}

// A transport that serves and dials with one self-signed identity, demanding
// client certificates: both ends of a pair verify each other.
inline std::shared_ptr<comm::tls::TlsTransport> mutual_tls_transport() {
  TempDir dir;
  TlsFiles files = write_material(dir, "node");
  return tls_transport(files.cert, files.key, files.cert, true);
}

// A WebSocket transport with inner mutual TLS from these files.
inline std::shared_ptr<comm::ws::WsTransport> ws_mtls_transport(const std::optional<std::string>& cert,
                                                                const std::optional<std::string>& key,
                                                                const std::optional<std::string>& ca,
                                                                std::string path = "/zelkor") {
  auto config = comm::tls::TlsConfig::from_files(cert, key, ca);
  EXPECT_TRUE(config) << config.error().to_text();
  auto inner = comm::ws::InnerTls::build(*config);
  EXPECT_TRUE(inner) << inner.error().to_text();
  return std::make_shared<comm::ws::WsTransport>(std::move(path), std::move(*inner));
}

// Both ends of a pair with one identity valid for the inner server name.
inline std::shared_ptr<comm::ws::WsTransport> ws_mutual_tls_transport() {
  TempDir dir;
  TlsFiles files = write_material(dir, "node", {std::string(comm::ws::kInnerServerName)});
  return ws_mtls_transport(files.cert, files.key, files.cert);
}

}  // namespace zelkor::test
