#include "comm/ws/transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "comm/tcp_socket.hpp"
#include "comm/ws/address.hpp"
#include "comm/ws/byte_stream.hpp"
#include "comm/ws/handshake.hpp"
#include "core/observe/log.hpp"

namespace zelkor::comm::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using PlainWs = websocket::stream<Tcp::socket>;

namespace {

constexpr std::string_view kLogTarget = "zelkor_comm::ws";

void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

std::unique_ptr<Comm> make_comm(PlainWs ws, const StreamCommSettings& settings) {
  return std::make_unique<StreamComm>(std::make_shared<WsByteStream<Tcp::socket>>(std::move(ws)), settings);
}

// The server side of the upgrade: the request is read and checked here so
// that a request for another path gets our own 404 answer; everything else
// the WebSocket layer validates (and refuses with its own answer).
Async<CommResult<std::unique_ptr<Comm>>> server_handshake(Tcp::socket socket, std::shared_ptr<const std::string> served_path,
                                                          StreamCommSettings settings) {
  set_no_delay(socket);
  PlainWs ws(std::move(socket));
  apply_connection_settings(ws);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));

  // The parser bounds the request head (8 KiB) and refuses any body.
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [read_ec, read_n] = co_await http::async_read(ws.next_layer(), buffer, parser, asio::as_tuple(asio::use_awaitable));
  rethrow_if_cancelled(read_ec);
  if (read_ec) co_return comm_fail(CommError::io(read_ec.message()));
  auto request = parser.release();

  if (is_valid_upgrade(request)) {
    auto path = request_path(request.target());
    if (path != *served_path) {
      auto answer = not_served_response(path);
      auto [write_ec, write_n] =
          co_await asio::async_write(ws.next_layer(), asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      rethrow_if_cancelled(write_ec);
      co_return comm_fail(CommError::io(fmt::format("path {} not served", path)));
    }
  }
  auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  rethrow_if_cancelled(accept_ec);
  if (accept_ec) co_return comm_fail(CommError::io(accept_ec.message()));
  co_return make_comm(std::move(ws), settings);
}

// Runs the upgrade and logs a refused one; the caller drops the socket.
Async<CommResult<std::unique_ptr<Comm>>> establish_server(Tcp::socket socket, std::shared_ptr<const std::string> served_path,
                                                          StreamCommSettings settings) {
  auto comm = co_await server_handshake(std::move(socket), std::move(served_path), settings);
  if (!comm) ZLOG_DEBUG(kLogTarget, "ws handshake rejected: {}", comm.error().text());
  co_return comm;
}

class WsIncoming final : public Incoming {
 public:
  WsIncoming(Tcp::socket socket, std::shared_ptr<const std::string> served_path, StreamCommSettings settings)
      : socket_(std::move(socket)), served_path_(std::move(served_path)), settings_(settings) {}

  Async<CommResult<std::unique_ptr<Comm>>> establish() override {
    return establish_server(std::move(socket_), served_path_, settings_);
  }

 private:
  Tcp::socket socket_;
  std::shared_ptr<const std::string> served_path_;
  StreamCommSettings settings_;
};

class WsListener final : public Listener {
 public:
  WsListener(Tcp::acceptor acceptor, std::string address, std::string served_path, StreamCommSettings settings)
      : acceptor_(std::move(acceptor)),
        address_(std::move(address)),
        // Requests are compared without their query, so the served path is
        // too: a transport whose path has a query must still be reachable.
        served_path_(std::make_shared<const std::string>(request_path(served_path))),
        settings_(settings) {}

  // Connections whose upgrade fails are logged and dropped; the call goes
  // on with the next one.
  Async<CommResult<std::unique_ptr<Comm>>> accept() override {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      rethrow_if_cancelled(ec);
      if (ec) co_return comm_fail(CommError::io(ec.message()));
      auto comm = co_await establish_server(std::move(socket), served_path_, settings_);
      if (comm) co_return comm;
    }
  }

  std::string_view address() const override { return address_; }

  Async<std::expected<std::unique_ptr<Incoming>, AcceptError>> accept_incoming() override {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    rethrow_if_cancelled(ec);
    if (ec) co_return std::unexpected(AcceptError{CommError::io(ec.message()), accept_error_is_transient(ec)});
    co_return std::make_unique<WsIncoming>(std::move(socket), served_path_, settings_);
  }

 private:
  Tcp::acceptor acceptor_;
  std::string address_;
  std::shared_ptr<const std::string> served_path_;
  StreamCommSettings settings_;
};

}  // namespace

std::string WsTransport::new_address() { return "ws://127.0.0.1:0" + path_; }

Async<CommResult<std::unique_ptr<Listener>>> WsTransport::listen(std::string address) {
  auto parsed = parse_ws_address(address);
  if (!parsed) co_return comm_fail(parsed.error());
  if (parsed->tls) {
    co_return comm_fail(CommError::io("wss:// listener not supported \u2014 TLS termination belongs at the proxy"));
  }
  auto bound = co_await bind_tcp(fmt::format("{}:{}", parsed->host, parsed->port));
  if (!bound) co_return comm_fail(bound.error());
  co_return std::make_unique<WsListener>(std::move(bound->acceptor), "ws://" + bound->address + path_, path_,
                                         settings_);
}

Async<CommResult<std::unique_ptr<Comm>>> WsTransport::connect(std::string address) {
  auto parsed = parse_ws_address(address);
  if (!parsed) co_return comm_fail(parsed.error());
  if (parsed->tls) co_return comm_fail(CommError::io("wss:// dialling is not available in this build"));
  const std::string host_header = fmt::format("{}:{}", parsed->host, parsed->port);
  if (auto bad = check_request_parts(host_header, parsed->path); !bad.empty()) {
    co_return comm_fail(CommError::io("build ws request: " + bad));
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
    PlainWs ws(std::move(*socket));
    apply_connection_settings(ws);
    ws.set_option(
        websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    auto [ec] = co_await ws.async_handshake(host_header, parsed->path, asio::as_tuple(asio::use_awaitable));
    rethrow_if_cancelled(ec);
    if (ec) {
      last_failure = fmt::format("ws handshake via {}: {}", target, ec.message());
      continue;
    }
    co_return make_comm(std::move(ws), settings_);
  }
  co_return comm_fail(CommError::io("all ws dial attempts failed: " + last_failure));
}

}  // namespace zelkor::comm::ws
