/*
 * Turns an address and its TLS options into a transport, or into a refusal with a text for the
 * caller. build_transport does the choosing and loads the TLS files. The functions for a role and
 * for the extra WebSocket listener set require_client_cert on their own copy of the options and
 * then hand over to it. The remaining checks build nothing and answer with success or a refusal.
 */
#include "comm/transport_choice.hpp"

#include <fmt/format.h>

#include "comm/tcp.hpp"
#include "comm/tls/tls_config.hpp"
#include "comm/tls/tls_transport.hpp"
#include "comm/ws/address.hpp"
#include "comm/ws/transport.hpp"

namespace zelkor::comm {

namespace {

std::unexpected<core::Error> refuse(std::string text) {
  return core::fail(std::move(text), core::ErrorCode::kInvalidArgument);
}

const char* scheme_name(std::string_view address) { return is_tls_address(address) ? "tls://" : "tcp"; }

}  // namespace

core::Result<void> check_listen_scheme(std::string_view scheduler_address, std::string_view listen_address) {
  if (is_tls_address(scheduler_address) == is_tls_address(listen_address)) return {};
  return refuse(fmt::format("scheduler ({}) and listen_address ({}) must use the same scheme",
                            scheme_name(scheduler_address), scheme_name(listen_address)));
}

// The order of the tests matters: TLS addresses return first, so the refusals further down concern
// other addresses only.
core::Result<std::shared_ptr<comm::Transport>> build_transport(std::string_view address, const TlsOptions& options) {
  if (is_tls_address(address)) {
    if (!options.any_file()) {
      return refuse(
          "tls:// address requires at least one of tls_cert+tls_key (server role) or tls_ca_file (client role)");
    }
    auto config = comm::tls::TlsConfig::from_files(options.cert, options.key, options.ca_file);
    if (!config) return refuse("TLS config: " + config.error().to_text());
    // The caller's demand has to be in the configuration before create() reads it.
    config->require_client_cert = options.require_client_cert;
    auto tls = comm::tls::TlsTransport::create(*config, options.server_name_override);
    if (!tls) return refuse("TlsTransport: " + tls.error().to_text());
    return std::shared_ptr<comm::Transport>(std::move(*tls));
  }
  if (options.server_name_override) return refuse("tls_server_name_override requires a tls:// address");
  if (is_ws_address(address)) {
    auto parsed = comm::ws::parse_ws_address(address);
    if (!parsed) return refuse("ws address: " + parsed.error().to_text());
    // Without files there is no inner TLS layer, and the parsed path is all the transport needs.
    if (!options.any_file()) return std::make_shared<comm::ws::WsTransport>(parsed->path);
    auto config = comm::tls::TlsConfig::from_files(options.cert, options.key, options.ca_file);
    if (!config) return refuse("inner TLS: " + config.error().to_text());
    // The inner server demands client certificates whatever the caller asks.
    config->require_client_cert = true;
    auto inner = comm::ws::InnerTls::build(*config);
    if (!inner) return refuse("ws mTLS: " + inner.error().to_text());
    return std::make_shared<comm::ws::WsTransport>(parsed->path, std::move(*inner));
  }
  if (options.any_file()) return refuse("tls_cert/tls_key/tls_ca_file passed with a non-tls:// address");
  return std::make_shared<comm::TcpTransport>();
}

core::Result<void> check_in_process_tls(Role role, const TlsOptions& options) {
  // A server name override alone counts as given, so it is refused here just as a file is.
  if (!options.any_given()) return {};
  switch (role) {
    case Role::Scheduler: return refuse("tls_cert/tls_key/tls_ca_file require a tls:// address");
    case Role::Worker: return refuse("TLS args have no effect for in-process workers");
    case Role::Client: return refuse("tls_* args are only valid with a tls:// string address");
  }
  // Reached only when `role` holds a value outside the three enumerators.
  return refuse("tls_* args are only valid with a tls:// string address");
}

core::Result<std::shared_ptr<comm::Transport>> build_role_transport(Role role, std::string_view address,
                                                                    TlsOptions options) {
  // With a CA file a scheduler gets true and a client false: the client dials, and uses the CA to
  // verify the server.
  options.require_client_cert = role != Role::Client && options.ca_file.has_value();
  return build_transport(address, options);
}

core::Result<std::shared_ptr<comm::Transport>> build_ws_listen_transport(const std::optional<std::string>& address,
                                                                         TlsOptions options) {
  if (!address) {
    if (options.any_file()) return refuse("ws_tls_* requires ws_listen_address");
    // This null pointer is a success that means "no extra listener"; test for it before using the
    // transport.
    return std::shared_ptr<comm::Transport>();
  }
  if (!is_ws_address(*address)) return refuse("ws_listen_address must start with ws:// (or wss://)");
  options.require_client_cert = options.any_file();
  return build_transport(*address, options);
}

}  // namespace zelkor::comm
