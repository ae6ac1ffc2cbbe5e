#include "comm/ws/transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "comm/tcp_socket.hpp"
#include "comm/tls/peer_checks.hpp"
#include "comm/ws/address.hpp"
#include "comm/ws/byte_stream.hpp"
#include "comm/ws/handshake.hpp"
#include "comm/ws/prefixed_socket.hpp"
#include "comm/ws/tls_over_stream.hpp"
#include "comm/ws/webpki.hpp"
#include "core/observe/log.hpp"

namespace zelkor::comm::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using ServerWs = websocket::stream<PrefixedSocket>;
using TlsSocket = asio::ssl::stream<Tcp::socket>;
// A refused upgrade is kConnectionLost with the WebSocket layer's text.
using Upgraded = core::Result<std::shared_ptr<AsyncStream>>;

namespace {

constexpr std::string_view kLogTarget = "zelkor_comm::ws";

void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// What every connection a listener accepts goes through.
struct ServerSide {
  // Requests are compared without their query, so the served path is too:
  // a transport whose path has a query must still be reachable.
  std::string served_path;
  std::shared_ptr<asio::ssl::context> inner_server_config;
  StreamCommSettings settings;
};

// The server side of the upgrade: the request is read and checked here so
// that a request for another path gets our own 404 answer; everything else
// the WebSocket layer validates (and refuses with its own answer).
Async<Upgraded> server_upgrade(Tcp::socket socket, const std::string& served_path) {
  set_no_delay(socket);

  // The parser bounds the request head (8 KiB) and refuses any body.
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [read_ec, read_n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  rethrow_if_cancelled(read_ec);
  if (read_ec) co_return core::fail(read_ec.message(), core::ErrorCode::kConnectionLost);
  auto request = parser.release();

  if (is_valid_upgrade(request)) {
    auto path = request_path(request.target());
    if (path != served_path) {
      auto answer = not_served_response(path);
      auto [write_ec, write_n] =
          co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      rethrow_if_cancelled(write_ec);
      co_return core::fail(fmt::format("path {} not served", path), core::ErrorCode::kConnectionLost);
    }
  }
  // What the read took past the request head (frames a client sent in the
  // same write) is read again by the WebSocket layer.
  const auto* past_head = static_cast<const std::uint8_t*>(buffer.data().data());
  ServerWs ws(std::move(socket), std::span(past_head, buffer.size()));
  apply_connection_settings(ws);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));
  auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  rethrow_if_cancelled(accept_ec);
  if (accept_ec) co_return core::fail(accept_ec.message(), core::ErrorCode::kConnectionLost);
  co_return std::make_shared<WsByteStream<PrefixedSocket>>(std::move(ws));
}

// Runs the upgrade and the inner handshake, logging a refusal; the caller
// drops the connection.
Async<CommResult<std::unique_ptr<Comm>>> establish_server(Tcp::socket socket, std::shared_ptr<const ServerSide> side) {
  auto stream = co_await server_upgrade(std::move(socket), side->served_path);
  if (!stream) {
    ZLOG_DEBUG(kLogTarget, "ws handshake rejected: {}", stream.error().message);
    co_return comm_fail(CommError::io(stream.error().message));
  }
  if (side->inner_server_config) {
    stream = co_await tls_server_over(std::move(*stream), *side->inner_server_config);
    if (!stream) {
      ZLOG_WARN(kLogTarget, "inner mTLS handshake rejected: {}", stream.error().message);
      co_return comm_fail(CommError::io("inner mTLS handshake rejected: " + stream.error().message));
    }
  }
  co_return std::make_unique<StreamComm>(std::move(*stream), side->settings);
}

class WsIncoming final : public Incoming {
 public:
  WsIncoming(Tcp::socket socket, std::shared_ptr<const ServerSide> side)
      : socket_(std::move(socket)), side_(std::move(side)), peer_host_(peer_host_of(socket_)) {}

  std::string peer_host() const override { return peer_host_; }

  Async<CommResult<std::unique_ptr<Comm>>> establish() override { return establish_server(std::move(socket_), side_); }

 private:
  Tcp::socket socket_;
  std::shared_ptr<const ServerSide> side_;
  std::string peer_host_;
};

class WsListener final : public Listener {
 public:
  WsListener(Tcp::acceptor acceptor, std::string address, std::shared_ptr<const ServerSide> side)
      : acceptor_(std::move(acceptor)), address_(std::move(address)), side_(std::move(side)) {}

  // Connections whose handshakes fail are logged and dropped; the call goes
  // on with the next one.
  Async<CommResult<std::unique_ptr<Comm>>> accept() override {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      rethrow_if_cancelled(ec);
      if (ec) co_return comm_fail(CommError::io(ec.message()));
      auto comm = co_await establish_server(std::move(socket), side_);
      if (comm) co_return comm;
    }
  }

  std::string_view address() const override { return address_; }

  Async<std::expected<std::unique_ptr<Incoming>, AcceptError>> accept_incoming() override {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    rethrow_if_cancelled(ec);
    if (ec) co_return std::unexpected(AcceptError{CommError::io(ec.message()), accept_error_is_transient(ec)});
    co_return std::make_unique<WsIncoming>(std::move(socket), side_);
  }

 private:
  Tcp::acceptor acceptor_;
  std::string address_;
  std::shared_ptr<const ServerSide> side_;
};

// The client side of the upgrade over `next` (a TCP socket, or a TLS
// session on one); the WebSocket layer's text on failure.
template <class Next>
Async<Upgraded> client_upgrade(Next next, const std::string& host_header, const std::string& target) {
  websocket::stream<Next> ws(std::move(next));
  apply_connection_settings(ws);
  ws.set_option(
      websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  auto [ec] = co_await ws.async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
  rethrow_if_cancelled(ec);
  if (ec) co_return core::fail(ec.message(), core::ErrorCode::kConnectionLost);
  co_return std::make_shared<WsByteStream<Next>>(std::move(ws));
}

// The name a "wss://" server's certificate must be valid for: the address's
// host, an IPv6 literal without its brackets.
CommResult<tls::ServerName> wss_server_name(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto inside = tls::server_name_of(host.substr(1, host.size() - 2));
    if (inside && !inside->is_dns) return inside;
  }
  return tls::server_name_of(host);
}

}  // namespace

WsTransport::WsTransport(std::string path, std::optional<InnerTls> inner, StreamCommSettings settings,
                         std::shared_ptr<asio::ssl::context> wss_client_config)
    : path_(std::move(path)),
      inner_(std::move(inner)),
      settings_(settings),
      wss_client_config_(std::move(wss_client_config)) {}

std::string WsTransport::new_address() { return "ws://127.0.0.1:0" + path_; }

Async<CommResult<std::unique_ptr<Listener>>> WsTransport::listen(std::string address) {
  auto parsed = parse_ws_address(address);
  if (!parsed) co_return comm_fail(parsed.error());
  if (parsed->tls) {
    co_return comm_fail(CommError::io("wss:// listener not supported \u2014 TLS termination belongs at the proxy"));
  }
  auto bound = co_await bind_tcp(fmt::format("{}:{}", parsed->host, parsed->port));
  if (!bound) co_return comm_fail(bound.error());
  if (inner_ && !inner_->server_config) {
    // The socket bound above closes as `bound` goes.
    co_return comm_fail(CommError::io("WS listener with inner mTLS requires server cert+key in TlsConfig"));
  }
  auto side = std::make_shared<const ServerSide>(
      ServerSide{request_path(path_), inner_ ? inner_->server_config : nullptr, settings_});
  co_return std::make_unique<WsListener>(std::move(bound->acceptor), "ws://" + bound->address + path_,
                                         std::move(side));
}

Async<CommResult<std::unique_ptr<Comm>>> WsTransport::connect(std::string address) {
  auto parsed = parse_ws_address(address);
  if (!parsed) co_return comm_fail(parsed.error());
  const std::string host_header = fmt::format("{}:{}", parsed->host, parsed->port);
  if (auto bad = check_request_parts(host_header, parsed->path); !bad.empty()) {
    co_return comm_fail(CommError::io("build ws request: " + bad));
  }
  // Every dial host is verified as the address's host: the proxy is reached
  // by another name but serves that one.
  std::optional<tls::ServerName> server_name;
  if (parsed->tls) {
    auto name = wss_server_name(parsed->host);
    if (!name) co_return comm_fail(name.error());
    server_name = std::move(*name);
  }

  std::vector<std::string> targets = parsed->dial_hosts;
  if (targets.empty()) targets.push_back(parsed->host);
  std::string last_failure;
  for (const auto& target : targets) {
    auto socket = co_await dial_tcp(fmt::format("{}:{}", target, parsed->port));
    if (!socket) {
      last_failure = fmt::format("TCP connect to {}:{}: {}", target, parsed->port, socket.error().text());
      continue;
    }
    Upgraded stream;
    if (server_name) {
      std::shared_ptr<asio::ssl::context> outer = wss_client_config_;
      if (!outer) {
        const auto& built_in = webpki_client_config();
        if (!built_in) {
          last_failure = fmt::format("TLS handshake via {}: {}", target, built_in.error().message);
          continue;
        }
        outer = *built_in;
      }
      TlsSocket tls_stream(std::move(*socket), *outer);
      if (!tls::expect_server_name(tls_stream.native_handle(), *server_name)) {
        last_failure = fmt::format("TLS handshake via {}: cannot set the server name", target);
        continue;
      }
      auto [ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      rethrow_if_cancelled(ec);
      if (ec) {
        last_failure =
            fmt::format("TLS handshake via {}: {}", target, tls::handshake_error_text(ec, tls_stream.native_handle()));
        continue;
      }
      stream = co_await client_upgrade(std::move(tls_stream), host_header, parsed->path);
    } else {
      stream = co_await client_upgrade(std::move(*socket), host_header, parsed->path);
    }
    if (!stream) {
      last_failure = fmt::format("{} handshake via {}: {}", parsed->tls ? "wss" : "ws", target, stream.error().message);
      continue;
    }
    if (inner_) {
      stream = co_await tls_client_over(std::move(*stream), *inner_->client_config, std::string(kInnerServerName));
      if (!stream) {
        last_failure = fmt::format("inner mTLS handshake via {}: {}", target, stream.error().message);
        continue;
      }
    }
    co_return std::make_unique<StreamComm>(std::move(*stream), settings_);
  }
  co_return comm_fail(CommError::io("all ws dial attempts failed: " + last_failure));
}

}  // namespace zelkor::comm::ws
