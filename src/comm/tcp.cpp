#include "comm/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <cerrno>
#include <vector>

namespace zelkor::comm {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

StreamError stream_error(const boost::system::error_code& ec) {
  StreamError e;
  if (ec.category() == boost::system::system_category()) e.os_code = ec.value();
  e.text = ec.message();
  e.aborted = ec == asio::error::operation_aborted;
  return e;
}

class TcpStream final : public AsyncStream {
 public:
  explicit TcpStream(Tcp::socket socket) : socket_(std::move(socket)) {}

  Async<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // The read listens to its own signal, which both the caller's
    // cancellation and cancel_read() raise; a write in flight is untouched.
    auto state = co_await asio::this_coro::cancellation_state;
    auto outer = state.slot();
    if (outer.is_connected()) {
      outer.assign([this](asio::cancellation_type type) { read_cancel_.emit(type); });
    }
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(buffer.data(), buffer.size()),
        asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    if (outer.is_connected()) outer.clear();
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(stream_error(ec));
    co_return n;
  }

  Async<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(stream_error(ec));
    co_return n;
  }

  Async<GatherResult> write_all(std::span<const std::span<const std::uint8_t>> pieces) override {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (auto p : pieces) buffers.emplace_back(p.data(), p.size());
    auto [ec, n] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
    GatherResult result;
    result.written = n;
    if (ec) result.error = stream_error(ec);
    co_return result;
  }

  Async<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  Async<void> shutdown() override {
    boost::system::error_code ignored;
    socket_.shutdown(Tcp::socket::shutdown_send, ignored);
    co_return;
  }

  void cancel_read() override { read_cancel_.emit(asio::cancellation_type::terminal); }

  runtime::Executor executor() override { return socket_.get_executor(); }

 private:
  Tcp::socket socket_;
  asio::cancellation_signal read_cancel_;
};

std::unique_ptr<Comm> make_comm(Tcp::socket socket, const StreamCommSettings& settings) {
  boost::system::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  return std::make_unique<StreamComm>(std::make_shared<TcpStream>(std::move(socket)), settings);
}

std::string endpoint_text(const Tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Splits "host:port" ("[v6]:port" for IPv6); the port must be a number.
CommResult<std::pair<std::string, std::string>> split_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return comm_fail(CommError::io("invalid socket address"));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return comm_fail(CommError::io("invalid socket address"));
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos || std::stoul(std::string(port)) > 65535) {
    return comm_fail(CommError::io("invalid port value"));
  }
  return std::pair{std::string(host), std::string(port)};
}

Async<CommResult<Tcp::resolver::results_type>> resolve(std::string_view address) {
  auto parts = split_address(address);
  if (!parts) co_return comm_fail(parts.error());
  Tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      parts->first, parts->second, Tcp::resolver::numeric_service,
      asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) {
    co_return comm_fail(CommError::io("could not resolve to any address"));
  }
  co_return results;
}

class TcpListenerWrapper final : public Listener {
 public:
  TcpListenerWrapper(Tcp::acceptor acceptor, std::string address, StreamCommSettings settings)
      : acceptor_(std::move(acceptor)), address_(std::move(address)), settings_(settings) {}

  Async<CommResult<std::unique_ptr<Comm>>> accept() override {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return comm_fail(CommError::io(ec.message()));
    co_return make_comm(std::move(socket), settings_);
  }

  std::string_view address() const override { return address_; }

  Async<std::expected<std::unique_ptr<Incoming>, AcceptError>> accept_incoming() override {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(AcceptError{CommError::io(ec.message()), accept_error_is_transient(ec)});
    co_return ready_incoming(make_comm(std::move(socket), settings_));
  }

 private:
  // Errors after which the listening socket still works: the process or
  // system is short of descriptors or memory for now, or one pending
  // connection failed before it was taken (Linux reports the new socket's
  // network errors from accept itself).
  static bool accept_error_is_transient(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
      case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      case ECONNABORTED: case ECONNRESET: case EPROTO: case EPERM: case EINTR:
      case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
      case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
        return true;
      default:
        return false;
    }
  }

  Tcp::acceptor acceptor_;
  std::string address_;
  StreamCommSettings settings_;
};

}  // namespace

Async<CommResult<std::unique_ptr<Listener>>> TcpTransport::listen(std::string address) {
  auto endpoints = co_await resolve(address);
  if (!endpoints) co_return comm_fail(endpoints.error());
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& entry : *endpoints) {
    Tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return comm_fail(CommError::io(ec.message()));
    co_return std::make_unique<TcpListenerWrapper>(std::move(acceptor), endpoint_text(local),
                                                   settings_);
  }
  co_return comm_fail(CommError::io(last.message()));
}

Async<CommResult<std::unique_ptr<Comm>>> TcpTransport::connect(std::string address) {
  auto endpoints = co_await resolve(address);
  if (!endpoints) co_return comm_fail(endpoints.error());
  Tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec, ep] = co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return comm_fail(CommError::io(ec.message()));
  co_return make_comm(std::move(socket), settings_);
}

}  // namespace zelkor::comm
