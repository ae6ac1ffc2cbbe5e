#include "comm/ws/webpki.hpp"

#include "comm/tls/contexts.hpp"
#include "comm/ws/public_roots.hpp"

namespace zelkor::comm::ws {

namespace {

std::expected<std::shared_ptr<SslContext>, std::string> build_webpki_config() {
  auto roots = public_roots();
  if (!roots) return std::unexpected("built-in trust anchors: " + roots.error().text());
  auto context = tls::new_context(SslContext::tls_client);
  if (!context) return std::unexpected("client protocol versions: " + context.error());
  auto trusted = tls::trust_roots(*context, *roots);
  if (!trusted) return std::unexpected("built-in trust anchors: " + trusted.error());
  return std::make_shared<SslContext>(std::move(*context));
}

}  // namespace

CommResult<std::vector<tls::Der>> public_roots() { return tls::parse_cert_pem(public_roots_pem()); }

const std::expected<std::shared_ptr<SslContext>, std::string>& webpki_client_config() {
  // A function-local static: built once, safely when several threads come
  // at the same time.
  static const auto config = build_webpki_config();
  return config;
}

}  // namespace zelkor::comm::ws
