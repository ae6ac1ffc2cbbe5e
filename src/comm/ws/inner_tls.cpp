/*
 * Builds the client and server TLS contexts of the inner layer from one configuration. The client
 * context is made in every successful build, the server one only with a certificate and key, and
 * the first failing step ends the build with an error that names it.
 */
#include "comm/ws/inner_tls.hpp"

#include "comm/tls/contexts.hpp"

namespace zelkor::comm::ws {

namespace {

std::unexpected<CommError> fail(std::string_view prefix, const core::Error& error) {
  return comm_fail(CommError::io(std::string(prefix) + error.message));
}

}  // namespace

CommResult<InnerTls> InnerTls::build(const tls::TlsConfig& config) {
  using tls::SslContext;
  const bool has_chain = config.cert_chain.has_value();
  const bool has_key = config.key != nullptr;
  // Half a pair is refused here, so the later steps can test has_chain alone and still dereference
  // the key.
  if (has_chain != has_key) return comm_fail(CommError::io("inner TLS cert and key must be set together"));
  InnerTls out;
  if (has_chain) {
    auto server = tls::new_context(SslContext::tls_server);
    if (!server) return fail("inner server proto: ", server.error());
    // The server half gets its demand for client certificates whatever config.require_client_cert
    // says.
    auto demanded = tls::demand_client_certs(*server, *config.ca_roots);
    if (!demanded) return fail("client verifier: ", demanded.error());
    auto identity = tls::use_identity(*server, *config.cert_chain, *config.key);
    if (!identity) return fail("inner server cert: ", identity.error());
    out.server_config = std::make_shared<SslContext>(std::move(*server));
  }
  auto client = tls::new_context(SslContext::tls_client);
  if (!client) return fail("inner client proto: ", client.error());
  auto trusted = tls::trust_roots(*client, *config.ca_roots);
  if (!trusted) return fail("inner client proto: ", trusted.error());
  // The same certificate and key serve both directions: the role shows them as a server and, here,
  // as a client.
  if (has_chain) {
    auto identity = tls::use_identity(*client, *config.cert_chain, *config.key);
    if (!identity) return fail("inner client auth cert: ", identity.error());
  }
  out.client_config = std::make_shared<SslContext>(std::move(*client));
  return out;
}

}  // namespace zelkor::comm::ws
