/*
 * Runs an HTTP and WebSocket listener on a dedicated thread. start parses the address, launches
 * the thread and waits for a one-time message holding either the bound address or an error. On the
 * thread, one coroutine binds, spawns the accept loop and waits for the stop message, which the
 * handle's destructor sends before joining. Each accepted socket gets a coroutine of its own that
 * reads a request, asks the router for the answer and writes it, then either repeats on the same
 * connection, closes it or hands it to a WebSocket session.
 */
#include "scheduler/dashboard/server.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "comm/server/accept_loop.hpp"
#include "core/observe/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/role_logs.hpp"
#include "runtime/thread_affinity.hpp"

namespace zelkor::scheduler::dashboard {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Awaiting with this token returns the error code as the first tuple element instead of throwing,
// so the coroutines below branch on `ec`.
constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxDrainBytes = 1 << 20;
// Browsers send the live-update socket nothing it reads; a larger message
// ends the session.
constexpr std::size_t kMaxWebSocketIncoming = 1 << 20;

using BindResult = std::variant<std::string, std::string>;  // index 0: address, 1: error
using Stop = std::monostate;

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]"
// and "8080", and the brackets then come off. The host must be a numeric address; a name such as
// "localhost" is refused, not looked up.
core::Result<tcp::endpoint> parse_endpoint(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return core::fail("invalid socket address syntax", core::ErrorCode::kInvalidArgument);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  const std::string port_text = text.substr(colon + 1);
  // The order matters: the length and digit checks come before stoul, which then cannot throw.
  // "99999" passes both and falls to the range check; "+80" fails on the digits.
  if (ec || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos || std::stoul(port_text) > 65535) {
    return core::fail("invalid socket address syntax", core::ErrorCode::kInvalidArgument);
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(port_text)));
}

// The brackets keep an IPv6 address apart from its port: ::1 with port 80 becomes "[::1]:80".
std::string endpoint_text(const tcp::endpoint& e) {
  const std::string host = e.address().to_string();
  return e.address().is_v6() ? "[" + host + "]:" + std::to_string(e.port()) : host + ":" + std::to_string(e.port());
}

// An empty string means the header is left out. The response must already have its version,
// because what keep_alive writes depends on it: HTTP/1.1 has to announce a close, HTTP/1.0 a kept
// connection.
template <class Body>
void fill_headers(beast::http::response<Body>& res, const http::HttpResponse& answer, bool keep_alive) {
  if (!answer.content_type.empty()) res.set(beast::http::field::content_type, answer.content_type);
  if (!answer.allow.empty()) res.set(beast::http::field::allow, answer.allow);
  res.keep_alive(keep_alive);
}

// Writes the answer; a HEAD request gets the headers of the GET answer only.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, const http::HttpResponse& answer, unsigned version,
                                   bool head, bool keep_alive) {
  const auto status = static_cast<beast::http::status>(answer.status);
  if (head) {
    beast::http::response<beast::http::empty_body> res{status, version};
    fill_headers(res, answer, keep_alive);
    // Set by hand because the empty body has no length to offer; the client learns the size a GET
    // would have returned.
    res.content_length(answer.payload().size());
    auto [ec, n] = co_await beast::http::async_write(stream, res, awaitable_tuple);
    co_return !ec;
  }
  // The answer outlives the write, so its bytes go out without a copy.
  beast::http::response<beast::http::span_body<const char>> res{status, version};
  fill_headers(res, answer, keep_alive);
  const std::string_view payload = answer.payload();
  res.body() = {payload.data(), payload.size()};
  // Derives Content-Length from the span, so the body has to be set before this call.
  res.prepare_payload();
  auto [ec, n] = co_await beast::http::async_write(stream, res, awaitable_tuple);
  co_return !ec;
}

// After a refusal the client may still be sending: reading what it sends
// for a while before closing lets it see the answer rather than a reset.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  // Closes only the sending side: the client sees the end of the answer while its own data can
  // still be read.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // One deadline for the whole loop, as it is not renewed per read; a client that trickles bytes
  // cannot stretch it. The loop also ends when the client closes or once 1 MiB has been read.
  stream.expires_after(std::chrono::seconds(2));
  char scrap[4096];
  for (std::size_t total = 0; total < kMaxDrainBytes;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scrap), awaitable_tuple);
    if (ec) break;
    total += n;
  }
}

// Presents a Beast stream through the router's connection interface. Beast allows one write and
// one read in progress at a time and nothing here queues them, so a caller must await each send
// before starting the next. A false result means the operation failed.
class BeastWebSocket final : public http::WebSocketConnection {
 public:
  explicit BeastWebSocket(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  // The text is taken by value so that it lives in the coroutine's frame until the write has
  // finished; the buffer only points to it.
  runtime::Async<bool> send_text(std::string text) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), awaitable_tuple);
    co_return !ec;
  }
  runtime::Async<bool> read_and_discard() override {
    // async_read appends to the buffer, so it is emptied before each message as well as after.
    incoming_.clear();
    auto [ec, n] = co_await ws_.async_read(incoming_, awaitable_tuple);
    incoming_.clear();
    co_return !ec;
  }
  runtime::Async<void> close() override {
    // The error is dropped: the connection is ending whether or not the peer answers the close.
    co_await ws_.async_close(websocket::close_reason(websocket::close_code::none), awaitable_tuple);
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer incoming_;
};

// Switches the connection to WebSocket (the layer writes the 101 answer)
// and runs the route's session on it.
asio::awaitable<void> run_upgraded(beast::tcp_stream stream, const beast::http::request<beast::http::string_body>& request,
                                   http::WebSocketSession session) {
  // The WebSocket layer brings its own timeouts, set below, and a deadline left on the TCP stream
  // would interfere with them.
  stream.expires_never();
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.text(true);
  // Each message leaves as a single frame, however long.
  ws.auto_fragment(false);
  ws.read_message_max(kMaxWebSocketIncoming);
  // The request has been read already, so it is passed in for the handshake. It belongs to the
  // parser in serve_connection, whose frame stays alive because that coroutine awaits this one.
  auto [ec] = co_await ws.async_accept(request, awaitable_tuple);
  if (ec) co_return;
  // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
  auto connection = std::make_shared<BeastWebSocket>(std::move(ws));
  auto running = session(std::move(connection));
  co_await std::move(running);
}

// Copies everything into owned strings, so the value does not depend on the parser. A repeated
// header stays as separate entries. The body is not carried over: routes see the method, target,
// version and headers.
http::HttpRequest request_value(const beast::http::request<beast::http::string_body>& req) {
  http::HttpRequest out{std::string(req.method_string()), std::string(req.target())};
  out.version = req.version();
  for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const http::Router> router,
                                       std::chrono::nanoseconds request_timeout) {
  beast::tcp_stream stream(std::move(socket));
  // Kept outside the loop because a read may already have brought in the start of the next
  // request; a buffer made afresh each time would lose those bytes.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each request needs a new one.
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    // A client that opens a connection, or half sends a request, and stops
    // would hold a descriptor for ever; the time limit ends the read (and
    // the connection) instead. The answer is not under it: it may wait on
    // a long report.
    stream.expires_after(request_timeout);
    auto [ec, n] = co_await beast::http::async_read(stream, buffer, parser, awaitable_tuple);
    stream.expires_never();
    if (ec == beast::http::error::header_limit || ec == beast::http::error::body_limit) {
      // Status 431 stands for the header limit and 413 for the body limit. The answer uses version
      // 11, HTTP/1.1, since the request was not read whole, and it does not keep the connection.
      http::HttpResponse refused = http::text_response(ec == beast::http::error::header_limit ? 431 : 413, "request too large");
      co_await write_answer(stream, refused, 11, false, false);
      co_await drain(stream);
      break;
    }
    // bad_target serves only to obtain Beast's HTTP error category, so that malformed requests get
    // a 400. Timeouts and socket errors belong to other categories and just close the connection.
    // The two codes excluded are in the same category but mean the client stopped sending, which
    // leaves nothing to answer.
    if (ec && ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category() &&
        ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message) {
      const http::HttpResponse refused = http::text_response(400, "bad request");
      co_await write_answer(stream, refused, 11, false, false);
      co_await drain(stream);
      break;
    }
    if (ec) break;
    auto& req = parser.get();
    const bool head = req.method() == beast::http::verb::head;
    const bool keep_alive = req.keep_alive();
    const unsigned version = req.version();
    // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
    auto routing = router->route(request_value(req));
    http::HttpResponse answer = co_await std::move(routing);
    if (answer.upgrade && answer.status == 101) {
      // The client waits for the answer before it sends frames, so nothing
      // of the socket is left in `buffer`.
      auto upgraded = run_upgraded(std::move(stream), req, std::move(answer.upgrade));
      co_await std::move(upgraded);
      // Returns past the shutdown below, because the stream has been moved into the session.
      co_return;
    }
    // A failed write ends the connection too; otherwise the loop waits for the next request under
    // a new time limit.
    if (!co_await write_answer(stream, answer, version, head, keep_alive) || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const http::Router> router,
                                  DashboardServerSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  // The back-off every listener shares: out of descriptors, accepting
  // pauses, longer each time, until open connections end and free some.
  comm::server::AcceptSettings accepting;
  accepting.log_target = "zelkor_scheduler::dashboard";
  accepting.accept_label = "Dashboard accept";
  accepting.first_backoff = settings.first_backoff;
  accepting.max_backoff = settings.max_backoff;
  // The lambda borrows this coroutine's locals by reference, so it may only run while the co_await
  // at the end keeps this frame alive.
  comm::server::AcceptOnce accept_once = [&]() -> runtime::Async<std::optional<comm::AcceptError>> {
    auto [ec, socket] = co_await acceptor->async_accept(awaitable_tuple);
    // Closing the acceptor aborts the waiting accept. The second test catches an accept that
    // completed just before the close, whose socket is then dropped unserved.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
      co_return comm::AcceptError{comm::CommError::channel_closed(), false};
    }
    // Any other failure is waited out: the dashboard has no one to report
    // the end of its listener to.
    if (ec) co_return comm::AcceptError{comm::CommError::io(ec.message()), true};
    // Spawned, not awaited, so a slow connection does not hold up the next accept.
    runtime::spawn(ex, serve_connection(std::move(socket), router, settings.request_timeout));
    co_return std::nullopt;
  };
  auto accepted = comm::server::accept_with_backoff(accept_once, accepting);
  co_await std::move(accepted);
}

asio::awaitable<void> server_routine(tcp::endpoint endpoint, std::shared_ptr<const http::Router> router,
                                     DashboardServerSettings settings, runtime::OneshotSender<BindResult> bound,
                                     runtime::OneshotReceiver<Stop> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  // Each step runs only if the ones before it succeeded, so `ec` keeps the first failure. The
  // address reuse option takes effect only when set before bind.
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Both alternatives are strings, so the index, not the type, tells an error from an address.
    bound.send(BindResult(std::in_place_index<1>, ec.message()));
    co_return;
  }
  // Asked of the socket and not taken from the argument, since with port 0 the system picks the
  // number.
  const auto local = acceptor->local_endpoint(ec);
  if (ec) {
    bound.send(BindResult(std::in_place_index<1>, ec.message()));
    co_return;
  }
  // If the result cannot be delivered, nobody will hold a handle to stop the server, so it ends
  // here.
  if (!bound.send(BindResult(std::in_place_index<0>, endpoint_text(local)))) co_return;
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn(ex, accept_loop(acceptor, router, settings));
  // The outcome is not looked at: whatever ends the wait ends the server. When this routine
  // returns, block_on returns in thread_body and the loop is destroyed.
  co_await stop.recv();
  ZLOG_DEBUG("zelkor_scheduler::dashboard", "Dashboard server shutting down");
  acceptor->close(ec);
}

// An exception leaving a thread's function would terminate the process, so it is caught and logged
// here. If that happens before the bind result is sent, start receives no result and reports that
// the thread exited.
void thread_body(tcp::endpoint endpoint, std::shared_ptr<const http::Router> router, DashboardServerSettings settings,
                 runtime::OneshotSender<BindResult> bound, runtime::OneshotReceiver<Stop> stop) noexcept {
  pthread_setname_np(pthread_self(), "zelkor-dashboar");  // the name is cut to 15 bytes
  // Started by the scheduler's loop, which may be pinned: this thread is not.
  runtime::keep_process_affinity();
  try {
    // Installed before the loop exists and removed after the inner scope has destroyed it, so that
    // what ending connections log is still captured.
    if (settings.log_capture) runtime::install_role_log_hook(*settings.log_capture);
    {
      runtime::EventLoop loop;
      loop.block_on(server_routine(endpoint, std::move(router), settings, std::move(bound), std::move(stop)));
      // Destroying the loop ends every open connection.
    }
    if (settings.log_capture) runtime::remove_role_log_hook();
  } catch (...) {
    ZLOG_ERROR("zelkor_scheduler::dashboard", "Dashboard server error: {}",
               runtime::detail::describe_current_exception());
  }
}

}  // namespace

DashboardServer::DashboardServer(std::string address, runtime::OneshotSender<std::monostate> stop,
                                 std::thread thread)
    : address_(std::move(address)), stop_(std::move(stop)), thread_(std::move(thread)) {}

// The stop message must come before the join, which would otherwise wait for ever. The join blocks
// the caller until the loop is gone, so the handle must not be destroyed on the server's own
// thread.
DashboardServer::~DashboardServer() {
  stop_.send(std::monostate{});
  if (thread_.joinable()) thread_.join();
}

runtime::Async<core::Result<std::unique_ptr<DashboardServer>>> DashboardServer::start(
    std::string bind_address, std::shared_ptr<const http::Router> router, DashboardServerSettings settings) {
  auto endpoint = parse_endpoint(bind_address);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto [bound_tx, bound_rx] = runtime::oneshot<BindResult>();
  auto [stop_tx, stop_rx] = runtime::oneshot<Stop>();
  std::thread thread;
  // The std::thread constructor throws when the system cannot create a thread; that becomes an
  // ordinary error result.
  try {
    thread = std::thread(thread_body, *endpoint, std::move(router), settings, std::move(bound_tx), std::move(stop_rx));
  } catch (const std::system_error& e) {
    co_return core::fail(e.what());
  }
  // Suspends this coroutine instead of blocking the caller's thread during the bind.
  auto result = co_await bound_rx.recv();
  if (!result || result->index() == 1) {
    // The thread is finishing by itself here, but it still has to be joined: destroying a joinable
    // std::thread terminates the process.
    thread.join();
    co_return core::fail(result ? std::get<1>(*result) : std::string("dashboard thread exited before binding"));
  }
  std::string address = std::get<0>(*result);
  ZLOG_INFO("zelkor_scheduler::dashboard", "Dashboard server listening on http://{}", address);
  // make_unique cannot reach the private constructor, hence the plain new.
  co_return std::unique_ptr<DashboardServer>(new DashboardServer(std::move(address), std::move(stop_tx), std::move(thread)));
}

}  // namespace zelkor::scheduler::dashboard
