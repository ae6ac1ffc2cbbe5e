// Sends arbitrary bytes to a WebSocket listener as one client connection,
// in pieces: an upgrade request, frames, or neither. The listener must
// refuse what is malformed with an error and receive what is well formed,
// never crash, hang or allocate what the input cannot justify; the
// connection ends once the client stops sending.
//
// Layout: a piece length byte (0 for 256), then the bytes the client sends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "comm/ws/address.hpp"
#include "comm/ws/transport.hpp"
#include "runtime/event_loop.hpp"

using namespace zelkor;
using namespace zelkor::comm;
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Writes the bytes piece by piece, ends its sending, then waits for the
// listener to hang up and resets the connection (no TIME_WAIT left behind
// over millions of runs).
runtime::Async<void> client(Tcp::endpoint at, std::span<const std::uint8_t> bytes, std::size_t piece, bool& done) {
  Tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(at, kAwait);
  if (cec) std::abort();
  for (std::size_t from = 0; from < bytes.size(); from += piece) {
    const std::size_t n = std::min(piece, bytes.size() - from);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(bytes.data() + from, n), kAwait);
    if (wec) break;
    co_await runtime::sleep_for(std::chrono::milliseconds(0));
  }
  boost::system::error_code ignored;
  s.shutdown(Tcp::socket::shutdown_send, ignored);
  for (;;) {
    char sink[4096];
    auto [rec, rn] = co_await s.async_read_some(asio::buffer(sink), kAwait);
    if (rec) break;
  }
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
  done = true;
}

runtime::Async<void> serve_one(std::span<const std::uint8_t> bytes, std::size_t piece) {
  ws::WsTransport transport("/");
  auto listener = co_await transport.listen("ws://127.0.0.1:0/");
  if (!listener) std::abort();
  auto address = ws::parse_ws_address((*listener)->address());
  if (!address) std::abort();
  const Tcp::endpoint at(asio::ip::make_address(address->host), address->port);
  bool client_done = false;
  runtime::spawn(co_await asio::this_coro::executor, client(at, bytes, piece, client_done));
  {
    auto incoming = co_await (*listener)->accept_incoming();
    if (!incoming) std::abort();
    auto comm = co_await (*incoming)->establish();
    if (comm) {
      while (co_await (*comm)->recv()) {
      }
    }
  }
  while (!client_done) co_await runtime::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] == 0 ? 256 : data[0];
  runtime::EventLoop loop;
  loop.block_on(serve_one(std::span(data + 1, size - 1), piece));
  return 0;
}
