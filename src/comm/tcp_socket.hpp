#pragma once
// TCP sockets as every byte-stream transport opens them: addresses resolved
// and bound or dialled the same way, and accept errors sorted alike. Heavy:
// included only by the transports' .cpp files.

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "comm/comm_error.hpp"
#include "runtime/async.hpp"

namespace zelkor::comm {

using Tcp = boost::asio::ip::tcp;

// "host:port", "[v6]:port" for IPv6.
std::string endpoint_text(const Tcp::endpoint& ep);

// A listening socket on the first resolved endpoint of "host:port" that
// binds, and its local address text.
struct BoundAcceptor {
  Tcp::acceptor acceptor;
  std::string address;
};
runtime::Async<CommResult<BoundAcceptor>> bind_tcp(std::string_view address);

// A connected socket, Nagle's algorithm off. Cancellation of the caller is
// rethrown rather than returned.
runtime::Async<CommResult<Tcp::socket>> dial_tcp(std::string_view address);

// The host an accepted socket's peer connects from, as the logs name it;
// empty once the peer is gone.
std::string peer_host_of(const Tcp::socket& socket);

// Turns Nagle's algorithm off; a failure to do so is ignored.
void set_no_delay(Tcp::socket& socket);

// Errors after which the listening socket still works.
bool accept_error_is_transient(const boost::system::error_code& ec);

}  // namespace zelkor::comm
