/*
 * Carries Comm connections over TLS on TCP sockets. create turns the configuration into a client
 * context and, when a certificate and key are present, a server context, which the transport
 * shares with its listeners. Dialling fixes the expected server name, connects and runs the
 * handshake; accepting yields a TlsIncoming whose handshake waits for establish. Both ends finish
 * in make_comm, which wraps the encrypted stream. Ordinary failures are returned as values, while
 * a cancelled accept or handshake is thrown as a system_error.
 */
#include "comm/tls/tls_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/asio_stream.hpp"
#include "comm/tcp_socket.hpp"
#include "comm/tls/contexts.hpp"
#include "comm/tls/peer_checks.hpp"
#include "core/base/shared_text.hpp"

namespace zelkor::comm::tls {

namespace asio = boost::asio;
using TlsSocket = asio::ssl::stream<Tcp::socket>;

// `server` stays empty when there is no certificate and key; listen tests it before a listener is
// made.
struct TlsTransport::Contexts {
  SslContext client;
  std::optional<SslContext> server;
};

namespace {

constexpr std::string_view kScheme = "tls://";

std::string_view without_scheme(std::string_view address) {
  if (address.starts_with(kScheme)) address.remove_prefix(kScheme.size());
  return address;
}

// Builds the contexts up front, so bad material fails in create and not on the first connection.
// The prefix added to each error tells which step refused it.
CommResult<std::shared_ptr<TlsTransport::Contexts>> build_contexts(const TlsConfig& config) {
  auto fail = [](std::string_view prefix, const core::Error& error) {
    return comm_fail(CommError::io(std::string(prefix) + error.message));
  };
  std::optional<SslContext> server;
  // A certificate file without certificates still counts as a chain here, and use_identity then
  // refuses it as empty.
  const bool has_chain = config.cert_chain.has_value();
  const bool has_key = config.key != nullptr;
  if (has_chain && has_key) {
    auto context = new_context(SslContext::tls_server);
    if (!context) return fail("server protocol versions: ", context.error());
    if (config.require_client_cert) {
      auto demanded = demand_client_certs(*context, *config.ca_roots);
      if (!demanded) return fail("client verifier: ", demanded.error());
    }
    auto identity = use_identity(*context, *config.cert_chain, *config.key);
    if (!identity) return fail("server config: ", identity.error());
    server.emplace(std::move(*context));
  } else if (has_chain != has_key) {
    // Just one of the two is present. With neither, the code goes on and the transport can only
    // dial.
    return comm_fail(CommError::io("TlsConfig.cert and .key must be set together"));
  }
  auto client = new_context(SslContext::tls_client);
  if (!client) return fail("client protocol versions: ", client.error());
  // An empty ca_roots still goes through trust_roots, and then no server verifies; only the flag
  // leaves that call out.
  if (!config.skip_server_verification) {
    auto trusted = trust_roots(*client, *config.ca_roots);
    if (!trusted) return fail("client protocol versions: ", trusted.error());
  }
  // The same identity that serves is also presented as client certificate when dialling.
  if (has_chain && has_key) {
    auto identity = use_identity(*client, *config.cert_chain, *config.key);
    if (!identity) return fail("client auth cert: ", identity.error());
  }
  auto contexts = std::make_shared<TlsTransport::Contexts>(TlsTransport::Contexts{std::move(*client), std::nullopt});
  if (server) contexts->server.emplace(std::move(*server));
  return contexts;
}

std::unique_ptr<Comm> make_comm(TlsSocket stream, const StreamCommSettings& settings) {
  return std::make_unique<StreamComm>(std::make_shared<AsioStream<TlsSocket>>(std::move(stream)), settings);
}

// A connection accepted at TCP level whose handshake has not run yet. It owns the socket until
// establish either moves it into a Comm or closes it, so establish can do its work just once.
class TlsIncoming final : public Incoming {
 public:
  TlsIncoming(TlsSocket stream, StreamCommSettings settings)
      : stream_(std::move(stream)), settings_(settings), peer_host_(peer_host_of(stream_->next_layer())) {}

  std::string peer_host() const override { return peer_host_; }

  Async<CommResult<std::unique_ptr<Comm>>> establish() override {
    if (!stream_) co_return comm_fail(CommError::io("TLS accept: connection already taken"));
    // as_tuple delivers the error code as a value, so a failed handshake does not throw by itself.
    auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // Cancellation leaves as an exception, so a caller does not mistake it for a peer that failed
    // the handshake.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      // The text is taken before the reset, because the SSL handle it reads belongs to the stream.
      std::string text = handshake_error_text(ec, stream_->native_handle());
      stream_.reset();  // closes the half-open connection now
      co_return comm_fail(CommError::io("TLS accept: " + text));
    }
    auto comm = make_comm(std::move(*stream_), settings_);
    // A moved-from optional still counts as filled; the reset is what makes a second establish
    // report "already taken".
    stream_.reset();
    co_return comm;
  }

 private:
  // Declared before peer_host_ because members are initialised in this order and the host is read
  // from this stream. It is stored as text so that peer_host() still answers once the stream is
  // gone.
  std::optional<TlsSocket> stream_;
  StreamCommSettings settings_;
  std::string peer_host_;
};

// Accepts TCP connections and pairs each with the server context. accept runs the handshake before
// it returns, while accept_incoming hands the connection over first, so its caller decides where
// the wait for the peer's handshake takes place.
class TlsListener final : public Listener {
 public:
  TlsListener(Tcp::acceptor acceptor, std::string address, std::shared_ptr<TlsTransport::Contexts> contexts,
              StreamCommSettings settings)
      : acceptor_(std::move(acceptor)), address_(std::move(address)), contexts_(std::move(contexts)),
        settings_(settings) {}

  Async<CommResult<std::unique_ptr<Comm>>> accept() override {
    auto incoming = co_await next();
    // Passes on just the CommError; whether the failure was transient is visible only through
    // accept_incoming.
    if (!incoming) co_return comm_fail(incoming.error().error);
    co_return co_await (*incoming)->establish();
  }

  std::string_view address() const override { return address_; }

  Async<std::expected<std::unique_ptr<Incoming>, AcceptError>> accept_incoming() override {
    auto incoming = co_await next();
    if (!incoming) co_return std::unexpected(std::move(incoming.error()));
    co_return std::move(*incoming);
  }

 private:
  Async<std::expected<std::unique_ptr<Incoming>, AcceptError>> next() {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // The flag tells the caller whether accepting again is worthwhile or the listener is finished.
    if (ec) co_return std::unexpected(AcceptError{CommError::io(ec.message()), accept_error_is_transient(ec)});
    // Set on the plain socket, before the TLS stream takes it over.
    set_no_delay(socket);
    // Dereferencing `server` relies on listen having refused a transport without one.
    co_return std::make_unique<TlsIncoming>(TlsSocket(std::move(socket), *contexts_->server), settings_);
  }

  Tcp::acceptor acceptor_;
  std::string address_;
  // Shared ownership keeps the server context alive for new connections even if the transport is
  // destroyed first.
  std::shared_ptr<TlsTransport::Contexts> contexts_;
  StreamCommSettings settings_;
};

}  // namespace

CommResult<std::shared_ptr<TlsTransport>> TlsTransport::create(const TlsConfig& config,
                                                                std::optional<std::string> server_name_override,
                                                                StreamCommSettings settings) {
  auto contexts = build_contexts(config);
  if (!contexts) return comm_fail(contexts.error());
  return std::make_shared<TlsTransport>(std::move(*contexts), std::move(server_name_override), settings);
}

TlsTransport::TlsTransport(std::shared_ptr<Contexts> contexts, std::optional<std::string> server_name_override,
                           StreamCommSettings settings)
    : contexts_(std::move(contexts)), server_name_override_(std::move(server_name_override)), settings_(settings) {}

TlsTransport::~TlsTransport() = default;

// Port 0 lets the system choose a free port; listen reports the address that bind_tcp gives back.
std::string TlsTransport::new_address() { return "tls://127.0.0.1:0"; }

Async<CommResult<std::unique_ptr<Listener>>> TlsTransport::listen(std::string address) {
  if (!contexts_->server) co_return comm_fail(CommError::io("TlsTransport is client-only (no cert/key)"));
  auto bound = co_await bind_tcp(without_scheme(address));
  if (!bound) co_return comm_fail(bound.error());
  // The scheme is put back, so the listener's address can be passed to connect as it is.
  co_return std::make_unique<TlsListener>(std::move(bound->acceptor), std::string(kScheme) + bound->address,
                                          contexts_, settings_);
}

Async<CommResult<std::unique_ptr<Comm>>> TlsTransport::connect(std::string address) {
  std::string_view host_and_port = without_scheme(address);
  // The last colon separates the port: "host:443" splits at index 4 into "host" and "443".
  const auto colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos) {
    co_return comm_fail(CommError::io("address missing port: " + std::string(host_and_port)));
  }
  // The override changes only the name that is verified, not the address dialled. The name is
  // checked before dialling, so an invalid one opens no connection.
  auto name = server_name_of(server_name_override_ ? std::string_view(*server_name_override_)
                                                   : host_and_port.substr(0, colon));
  if (!name) co_return comm_fail(name.error());
  // host_and_port points into `address`, which is taken by value and therefore lives in the
  // coroutine frame across this wait.
  auto socket = co_await dial_tcp(host_and_port);
  if (!socket) co_return comm_fail(socket.error());
  TlsSocket stream(std::move(*socket), contexts_->client);
  // Must come before the handshake: SNI travels in the client's first message, and the certificate
  // is matched against the name during the handshake.
  if (!expect_server_name(stream.native_handle(), *name)) {
    co_return comm_fail(CommError::io("TLS handshake: cannot set the server name " + core::quote_text(name->text)));
  }
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return comm_fail(CommError::io("TLS handshake: " + handshake_error_text(ec, stream.native_handle())));
  co_return make_comm(std::move(stream), settings_);
}

}  // namespace zelkor::comm::tls
