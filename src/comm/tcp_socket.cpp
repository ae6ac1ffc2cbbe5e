/*
 * Turns text addresses into listening or connected TCP sockets. bind_tcp and dial_tcp both resolve
 * the address first, then try the endpoints found until one works, on the executor of the calling
 * coroutine. The remaining functions format endpoints, name peers, set the no-delay option and
 * sort accept errors. Failures are returned as errors, except that a cancelled connect throws.
 */
#include "comm/tcp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <utility>

#include "comm/socket_address.hpp"
#include "runtime/blocking_pool.hpp"

namespace zelkor::comm {

namespace asio = boost::asio;

namespace {

runtime::Async<CommResult<Tcp::resolver::results_type>> resolve(std::string_view address) {
  auto parts = split_socket_address(address);
  if (!parts) co_return comm_fail(parts.error());
  // A blocking lookup on the pool rather than Asio's resolver thread: that
  // thread would be started by the calling loop and share its pinned core.
  auto lookup = runtime::run_blocking([host = parts->first, port = parts->second] {
    // The lookup is synchronous, so this context is never run; the resolver only needs one to be
    // constructed.
    asio::io_context context;
    Tcp::resolver resolver(context);
    boost::system::error_code ec;
    // With numeric_service the port must be a number: "80" works, while a service name such as
    // "http" is an error.
    auto results = resolver.resolve(host, port, Tcp::resolver::numeric_service, ec);
    return std::pair(ec, std::move(results));
  });
  auto found = co_await std::move(lookup);
  // A failed pool job, a lookup error and an empty list all give the same text. Callers may
  // therefore rely on at least one endpoint in a successful result.
  if (!found || found->first || found->second.empty()) {
    co_return comm_fail(CommError::io("could not resolve to any address"));
  }
  co_return std::move(found->second);
}

}  // namespace

std::string endpoint_text(const Tcp::endpoint& ep) {
  // Without the brackets the port would run into the address: "[::1]:8080" is clear, "::1:8080" is
  // not.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

runtime::Async<CommResult<BoundAcceptor>> bind_tcp(std::string_view address) {
  auto endpoints = co_await resolve(address);
  if (!endpoints) co_return comm_fail(endpoints.error());
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& entry : *endpoints) {
    // A new acceptor for each endpoint, so a failed attempt closes its socket before the next one
    // starts.
    Tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    // Each step runs only if the one before succeeded, which keeps the first error. Address reuse
    // affects bind, so it has to be set before it.
    if (!ec) acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    // Read back from the socket because the requested port may be 0, in which case only the bound
    // socket knows the real one.
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return comm_fail(CommError::io(ec.message()));
    co_return BoundAcceptor{std::move(acceptor), endpoint_text(local)};
  }
  // Reached only after every endpoint failed; the list is not empty, so this holds the error of
  // the last attempt.
  co_return comm_fail(CommError::io(last.message()));
}

runtime::Async<CommResult<Tcp::socket>> dial_tcp(std::string_view address) {
  auto endpoints = co_await resolve(address);
  if (!endpoints) co_return comm_fail(endpoints.error());
  Tcp::socket socket(co_await asio::this_coro::executor);
  // Tries the endpoints in order and stops at the first that connects; if none does, the error is
  // that of the last attempt.
  auto [ec, ep] = co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return comm_fail(CommError::io(ec.message()));
  set_no_delay(socket);
  co_return std::move(socket);
}

std::string peer_host_of(const Tcp::socket& socket) {
  boost::system::error_code ec;
  // The error_code overload keeps a peer that has already disconnected from raising an exception
  // here.
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return {};
  return remote.address().to_string();
}

void set_no_delay(Tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
}

// The process or system is short of descriptors or memory for now, or one
// pending connection failed before it was taken (Linux reports the new
// socket's network errors from accept itself).
bool accept_error_is_transient(const boost::system::error_code& ec) {
  // Error numbers have meaning only within their category, so a matching value from another one
  // must not pass as an errno.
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

}  // namespace zelkor::comm
