/*
 * Makes StreamComm connections over plain TCP, for accepted and dialled sockets alike.
 * TcpTransport opens the sockets, and both sides end in make_comm, which moves the socket into a
 * stream held by the connection. The settings are passed from the transport to its listeners and
 * on to each connection. Ordinary failures come back as errors, while a cancelled accept throws.
 */
#include "comm/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/asio_stream.hpp"
#include "comm/tcp_socket.hpp"

namespace zelkor::comm {

namespace asio = boost::asio;

namespace {

std::unique_ptr<Comm> make_comm(Tcp::socket socket, const StreamCommSettings& settings) {
  // Accepted sockets get the option here; dialled ones already have it from dial_tcp, and setting
  // it again changes nothing.
  set_no_delay(socket);
  return std::make_unique<StreamComm>(std::make_shared<AsioStream<Tcp::socket>>(std::move(socket)), settings);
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

  // Differs from accept in what it reports: an error says whether the listener can go on
  // accepting, and a success carries the peer's host beside the finished connection.
  Async<std::expected<std::unique_ptr<Incoming>, AcceptError>> accept_incoming() override {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(AcceptError{CommError::io(ec.message()), accept_error_is_transient(ec)});
    // Must be read before the socket is moved into the connection on the next line.
    std::string peer = peer_host_of(socket);
    co_return ready_incoming(make_comm(std::move(socket), settings_), std::move(peer));
  }

 private:
  Tcp::acceptor acceptor_;
  std::string address_;
  StreamCommSettings settings_;
};

}  // namespace

Async<CommResult<std::unique_ptr<Listener>>> TcpTransport::listen(std::string address) {
  auto bound = co_await bind_tcp(address);
  if (!bound) co_return comm_fail(bound.error());
  // The listener keeps the address read back from the bound socket, so listening on port 0 reports
  // the port the system chose.
  co_return std::make_unique<TcpListenerWrapper>(std::move(bound->acceptor), std::move(bound->address), settings_);
}

Async<CommResult<std::unique_ptr<Comm>>> TcpTransport::connect(std::string address) {
  auto socket = co_await dial_tcp(address);
  if (!socket) co_return comm_fail(socket.error());
  co_return make_comm(std::move(*socket), settings_);
}

}  // namespace zelkor::comm
