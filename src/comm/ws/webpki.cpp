/*
 * Parses the built-in root certificates and makes them the trust anchors of one TLS client
 * context. Callers get a reference to the same stored result, so changing the context through it
 * affects them all.
 */
#include "comm/ws/webpki.hpp"

#include "comm/tls/contexts.hpp"
#include "comm/ws/public_roots.hpp"

namespace zelkor::comm::ws {

namespace {

core::Result<std::shared_ptr<SslContext>> build_webpki_config() {
  auto roots = public_roots();
  if (!roots) return core::fail("built-in trust anchors: " + roots.error().text());
  auto context = tls::new_context(SslContext::tls_client);
  if (!context) return core::fail("client protocol versions: " + context.error().message);
  auto trusted = tls::trust_roots(*context, *roots);
  if (!trusted) return core::fail("built-in trust anchors: " + trusted.error().message);
  return std::make_shared<SslContext>(std::move(*context));
}

}  // namespace

CommResult<std::vector<tls::Der>> public_roots() { return tls::parse_cert_pem(public_roots_pem()); }

const core::Result<std::shared_ptr<SslContext>>& webpki_client_config() {
  // A function-local static: built once, safely when several threads come
  // at the same time.
  static const auto config = build_webpki_config();
  // An error result is kept as well: later calls return it without building again.
  return config;
}

}  // namespace zelkor::comm::ws
