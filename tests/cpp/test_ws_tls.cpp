// WebSocket with TLS: the inner mutual-TLS layer (its settings, its
// refusals, and a listener that goes on after them), and "wss://" dials
// through a proxy that terminates TLS, verified against the built-in public
// authorities or, in the test's own configuration, against a test CA.
// The shared connection suite (test_comm.cpp) runs over inner mutual TLS too.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "accept_support.hpp"
#include "async_test_support.hpp"
#include "comm/server/accept_loop.hpp"
#include "comm/tls/contexts.hpp"
#include "comm/ws/address.hpp"
#include "comm/ws/inner_tls.hpp"
#include "comm/ws/transport.hpp"
#include "comm/ws/webpki.hpp"
#include "log_capture.hpp"
#include "runtime/event_loop.hpp"
#include "sample_messages.hpp"
#include "tls_material.hpp"

using namespace zelkor;
using namespace zelkor::comm;
using runtime::Async;
using test::run_bounded;
using test::Accepted;
using test::spawn_accept;
using test::wait_accepted;
using test::TempDir;
using test::TlsFiles;
using test::write_material;
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using TlsSocket = asio::ssl::stream<Tcp::socket>;
// Awaiting with this token hands back the error code as the first element of a tuple instead of
// throwing it, so the raw socket code below can unpack it and choose how to end.
constexpr auto kTupleAwait = asio::as_tuple(asio::use_awaitable);
// Held as a std::string because certificate names are passed as strings. A certificate that lacks
// this name fails the inner handshake even when its issuer is trusted.
const std::string kInnerName(ws::kInnerServerName);

namespace {

// A message each way between two connected ends.
Async<void> exchange_messages(Comm& a, Comm& b) {
  auto there = test::to_client_sample("there");
  auto back = test::to_client_sample("back");
  auto sent = co_await a.send(there);
  EXPECT_TRUE(sent) << sent.error().to_text();
  auto got = co_await b.recv();
  // The result is dereferenced next, so a failed receive has to stop here, while a failed send
  // above is only recorded.
  CO_ASSERT_TRUE(got);
  EXPECT_TRUE(*got == there);
  auto sent_back = co_await b.send(back);
  EXPECT_TRUE(sent_back) << sent_back.error().to_text();
  auto got_back = co_await a.recv();
  CO_ASSERT_TRUE(got_back);
  EXPECT_TRUE(*got_back == back);
}

// Goes through the whole capture on each call and keeps no position, so a caller can poll it until
// the total reaches the number it expects.
std::size_t count_logged(const core::LogCapture& logs, core::LogLevel level, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : logs.entries) {
    if (e.target == "zelkor_comm::ws" && e.level == level && e.message.starts_with(prefix)) ++n;
  }
  return n;
}

// A config that fails to load is recorded as a test failure and replaced by an empty one, so the
// caller never dereferences an error. Each file is optional on its own, which lets half-filled
// sets through to the code under test.
tls::TlsConfig config_of(const std::optional<std::string>& cert, const std::optional<std::string>& key,
                         const std::optional<std::string>& ca) {
  auto config = tls::TlsConfig::from_files(cert, key, ca);
  EXPECT_TRUE(config) << config.error().to_text();
  return config ? *config : tls::TlsConfig{};
}

// ---- inner mutual TLS ----

TEST(WsInnerTls, BuildNeedsCertAndKeyTogetherAndRootsToVerifyClients) {
  TempDir dir;
  TlsFiles a = write_material(dir, "a", {kInnerName});
  TlsFiles b = write_material(dir, "b", {kInnerName});
  // A readable file without any certificate in it. Loading the config is expected to succeed, so
  // the refusal has to come from InnerTls::build.
  const std::string no_certs = test::write_text(dir.path() / "empty.pem", "nothing here\n");
  struct Case {
    std::optional<std::string> cert, key, ca;
    std::string error_prefix;  // empty: builds
    bool can_listen;
  };
  // Each certificate is self-signed, so a.cert can stand as the CA for itself. The first row
  // yields both configs. The second has roots but no identity, so it builds with a client side
  // only. can_listen is read only for rows that build.
  const std::vector<Case> cases = {
      {a.cert, a.key, a.cert, "", true},
      {{}, {}, a.cert, "", false},
      {a.cert, {}, a.cert, "inner TLS cert and key must be set together", false},
      {{}, a.key, a.cert, "inner TLS cert and key must be set together", false},
      // A server without roots could verify no client.
      {a.cert, a.key, {}, "client verifier: ", false},
      {a.cert, b.key, a.cert, "inner server cert: ", false},
      {no_certs, a.key, a.cert, "inner server cert: ", false},
  };
  for (const auto& c : cases) {
    auto inner = ws::InnerTls::build(config_of(c.cert, c.key, c.ca));
    const std::string label = c.cert.value_or("-") + " " + c.key.value_or("-") + " " + c.ca.value_or("-");
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(inner) << label << ": " << inner.error().text();
      EXPECT_TRUE(inner->client_config) << label;
      // A null server_config is how a successful build says that these settings can dial but not
      // listen.
      EXPECT_EQ(inner->server_config != nullptr, c.can_listen) << label;
    } else {
      ASSERT_FALSE(inner) << label;
      EXPECT_EQ(inner.error().kind(), CommError::Kind::Io);
      EXPECT_TRUE(inner.error().text().starts_with(c.error_prefix)) << label << ": " << inner.error().text();
    }
  }
}

TEST(WsInnerTls, AListenerNeedsItsOwnCertificateAndLeavesNothingBound) {
  TempDir dir;
  TlsFiles a = write_material(dir, "a", {kInnerName});
  // The coroutine takes its data as parameters, not captures. Parameters are moved or copied into
  // the coroutine frame, while captures stay in the closure object and would dangle if the
  // coroutine outlived it.
  run_bounded([](TlsFiles a) -> Async<void> {
    std::uint16_t port = 0;
    {
      // Binding port 0 lets the system pick a free port. The inner scope closes the probe before
      // the listen below, which would otherwise find the port taken. A known port is needed so
      // that the second listen can show the first one let go of it.
      Tcp::acceptor probe(co_await asio::this_coro::executor, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    auto client_only = test::ws_mtls_transport({}, {}, a.cert);
    auto refused = co_await client_only->listen(fmt::format("ws://127.0.0.1:{}/zelkor", port));
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error(), CommError::io("WS listener with inner mTLS requires server cert+key in TlsConfig"));
    // The port it bound on the way is free again.
    auto full = test::ws_mtls_transport(a.cert, a.key, a.cert);
    auto listening = co_await full->listen(fmt::format("ws://127.0.0.1:{}/zelkor", port));
    EXPECT_TRUE(listening) << listening.error().to_text();
  }(a));
}

// Dials `listener` with `dialer`: the connection, or the dial's error. A
// connection the server refused after the client's side of the handshake
// had finished (TLS 1.3 checks the client's certificate last) fails its
// first receive instead.
Async<std::string> dial_outcome(Transport& dialer, Listener& listener) {
  auto comm = co_await dialer.connect(std::string(listener.address()));
  if (!comm) co_return comm.error().text();
  auto got = co_await (*comm)->recv();
  EXPECT_FALSE(got) << "a refused peer received a message";
  // The "receive: " prefix marks a dial that succeeded and was refused later, which keeps it apart
  // from an error returned by connect itself.
  co_return got ? std::string("received") : "receive: " + got.error().to_text();
}

TEST(WsInnerTls, RefusedPeersAreLoggedAndTheListenerGoesOn) {
  TempDir dir;
  TlsFiles node = write_material(dir, "node", {kInnerName});
  TlsFiles stranger = write_material(dir, "stranger", {kInnerName});
  core::LogCapture logs;
  run_bounded([](TlsFiles node, TlsFiles stranger, core::LogCapture& logs) -> Async<void> {
    auto server = test::ws_mtls_transport(node.cert, node.key, node.cert);
    auto listener = co_await server->listen(server->new_address());
    CO_ASSERT_TRUE(listener);
    // One accept call goes through every refused connection.
    Accepted accepted;
    // The accept runs as its own coroutine, because the dials below need the server side to make
    // progress at the same time.
    spawn_accept(co_await asio::this_coro::executor, **listener, accepted);

    struct Case {
      std::string name;
      std::shared_ptr<Transport> dialer;
      std::string client_sees;  // part of the text the dialling side reports
    };
    // In the first two cases the client trusts the server, so its dial completes and the refusal
    // shows up at the receive. In the third the client holds only the stranger's root, so its own
    // check of the server fails inside connect.
    const std::vector<Case> cases = {
        {"no client certificate", test::ws_mtls_transport({}, {}, node.cert), "receive: "},
        {"client certificate from another CA", test::ws_mtls_transport(stranger.cert, stranger.key, node.cert),
         "receive: "},
        {"server not trusted", test::ws_mtls_transport(stranger.cert, stranger.key, stranger.cert),
         "all ws dial attempts failed: inner mTLS handshake via 127.0.0.1: "},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      auto outcome = co_await dial_outcome(*c.dialer, **listener);
      EXPECT_NE(outcome.find(c.client_sees), std::string::npos) << c.name << ": " << outcome;
      // The server logs from its own coroutine, perhaps after the client has already seen the
      // failure, so the count is polled. Waiting for i + 1 ties one warning to each case: the
      // third case, with i = 2, goes on only once three are logged.
      while (count_logged(logs, core::LogLevel::Warn, "inner mTLS handshake rejected: ") < i + 1) {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
      }
      // Still empty means that the single accept call has neither returned the refused peer nor
      // given up with an error.
      EXPECT_FALSE(accepted) << c.name;
    }

    auto good = test::ws_mtls_transport(node.cert, node.key, node.cert);
    auto client = co_await good->connect(std::string((*listener)->address()));
    CO_ASSERT_TRUE(client);
    co_await wait_accepted(accepted);
    CO_ASSERT_TRUE(*accepted);
    // accepted is empty until the accept ends, *accepted is its result, and the two further stars
    // reach the connection itself.
    co_await exchange_messages(**client, ***accepted);
  }(node, stranger, logs));
}

TEST(WsInnerTls, TheServerCertificateMustNameTheInnerServerName) {
  TempDir dir;
  // These names fit the address being dialled, so a check against the dialled host would pass.
  // Only a check against the inner server name refuses this certificate.
  TlsFiles unnamed = write_material(dir, "unnamed", {"localhost", "127.0.0.1"});
  core::LogCapture logs;
  run_bounded([](TlsFiles unnamed, core::LogCapture& logs) -> Async<void> {
    auto server = test::ws_mtls_transport(unnamed.cert, unnamed.key, unnamed.cert);
    auto listener = co_await server->listen(server->new_address());
    CO_ASSERT_TRUE(listener);
    Accepted accepted;
    spawn_accept(co_await asio::this_coro::executor, **listener, accepted);
    // The transport dials its own listener and has its own certificate as root, which leaves the
    // name as the only ground for refusal.
    auto dialled = co_await server->connect(std::string((*listener)->address()));
    CO_ASSERT_TRUE(!dialled);
    const auto& text = dialled.error().text();
    EXPECT_TRUE(text.starts_with("all ws dial attempts failed: inner mTLS handshake via 127.0.0.1: ")) << text;
    EXPECT_NE(text.find("hostname mismatch"), std::string::npos) << text;
    // The listener hears of it too, and is waiting for the next connection
    // before it goes.
    while (count_logged(logs, core::LogLevel::Warn, "inner mTLS handshake rejected: ") == 0) {
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
  }(unnamed, logs));
}

TEST(WsInnerTls, AStalledInnerHandshakeIsAbandonedAtItsDeadline) {
  TempDir dir;
  TlsFiles node = write_material(dir, "node", {kInnerName});
  run_bounded([](TlsFiles node) -> Async<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = test::ws_mtls_transport(node.cert, node.key, node.cert);
    auto listener = co_await server->listen("ws://127.0.0.1:0/zelkor");
    CO_ASSERT_TRUE(listener);
    auto parsed = ws::parse_ws_address((*listener)->address());
    CO_ASSERT_TRUE(parsed);
    // A peer that upgrades to WebSocket and then says nothing.
    boost::beast::websocket::stream<Tcp::socket> silent(ex);
    auto [cec] = co_await silent.next_layer().async_connect(
        Tcp::endpoint(asio::ip::make_address(parsed->host), parsed->port), kTupleAwait);
    CO_ASSERT_TRUE(!cec);
    // Returns once the TCP connection is there, before any handshake. The WebSocket upgrade and
    // the inner TLS handshake take place in establish_within below.
    auto incoming = co_await (*listener)->accept_incoming();
    CO_ASSERT_TRUE(incoming);
    std::optional<boost::system::error_code> upgraded;
    // The client's upgrade finishes only when the server answers it, and the server answers inside
    // establish_within. Awaiting it here instead of spawning it would leave both sides waiting.
    runtime::spawn(ex, [](boost::beast::websocket::stream<Tcp::socket>& ws,
                          std::optional<boost::system::error_code>& out) -> Async<void> {
      auto [ec] = co_await ws.async_handshake("127.0.0.1", "/zelkor", kTupleAwait);
      out = ec;
    }(silent, upgraded));
    auto established = co_await server::establish_within(**incoming, std::chrono::milliseconds(50));
    EXPECT_FALSE(established.has_value());
    // An upgrade that finished without error shows that the 50 ms ran out in the inner TLS
    // handshake and not in the WebSocket one before it.
    CO_ASSERT_TRUE(upgraded.has_value());
    EXPECT_FALSE(*upgraded) << upgraded->message();

    // The next connection is served.
    Accepted accepted;
    spawn_accept(ex, **listener, accepted);
    auto client = co_await server->connect(std::string((*listener)->address()));
    CO_ASSERT_TRUE(client);
    co_await wait_accepted(accepted);
    CO_ASSERT_TRUE(*accepted);
    co_await exchange_messages(**client, ***accepted);
  }(node));
}

// ---- wss:// through a proxy that terminates TLS ----

template <class From, class To>
Async<void> relay(std::shared_ptr<From> from, std::shared_ptr<To> to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTupleAwait);
    // End of stream arrives as an error code too, so a normal close leaves the loop the same way
    // as a failure.
    if (ec) break;
    // async_write goes on until all n bytes are out. A single async_write_some could send fewer
    // and lose the rest when the buffer is reused.
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTupleAwait);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Closing both sockets makes the pending read of the opposite relay fail, so one direction
  // ending stops the other. Errors are ignored because that relay may have closed them first.
  from->lowest_layer().close(ignored);
  to->lowest_layer().close(ignored);
}

// Takes one connection, terminates its TLS with `context` and relays the
// bytes to `backend` over plain TCP until either side ends.
Async<void> proxy_one(Tcp::acceptor& acceptor, asio::ssl::context& context, Tcp::endpoint backend) {
  auto ex = co_await asio::this_coro::executor;
  auto [ec, socket] = co_await acceptor.async_accept(kTupleAwait);
  if (ec) co_return;
  // Shared ownership, because the two relays use both streams at once and outlive this coroutine.
  auto front = std::make_shared<TlsSocket>(std::move(socket), context);
  auto [hec] = co_await front->async_handshake(asio::ssl::stream_base::server, kTupleAwait);
  // A client that rejects the proxy's certificate ends the exchange here, before the backend is
  // dialled.
  if (hec) co_return;
  auto back = std::make_shared<Tcp::socket>(ex);
  auto [cec] = co_await back->async_connect(backend, kTupleAwait);
  if (cec) co_return;
  runtime::spawn(ex, relay(front, back));
  runtime::spawn(ex, relay(back, front));
}

// Both sides are built from the same files: the server side presents the certificate with its key,
// and the client side takes that self-signed certificate as its trusted root.
std::shared_ptr<asio::ssl::context> context_of(tls::SslContext::method side, const TlsFiles& files) {
  auto context = tls::new_context(side);
  EXPECT_TRUE(context) << context.error().message;
  auto chain = tls::load_cert_pem(files.cert);
  EXPECT_TRUE(chain);
  if (side == tls::SslContext::tls_server) {
    auto config = config_of(files.cert, files.key, {});
    auto identity = tls::use_identity(*context, *config.cert_chain, *config.key);
    EXPECT_TRUE(identity) << identity.error().message;
  } else {
    auto trusted = tls::trust_roots(*context, *chain);
    EXPECT_TRUE(trusted) << trusted.error().message;
  }
  return std::make_shared<asio::ssl::context>(std::move(*context));
}

TEST(WsTransport, WssDialsVerifyTheProxyForTheAddressHostNotTheDialHost) {
  TempDir dir;
  TlsFiles proxy = write_material(dir, "proxy", {"proxy.test"});
  TlsFiles node = write_material(dir, "node", {kInnerName});
  run_bounded([](TlsFiles proxy, TlsFiles node) -> Async<void> {
    auto ex = co_await asio::this_coro::executor;
    auto backend = test::ws_mtls_transport(node.cert, node.key, node.cert);
    auto listener = co_await backend->listen("ws://127.0.0.1:0/zelkor");
    CO_ASSERT_TRUE(listener);
    auto parsed = ws::parse_ws_address((*listener)->address());
    CO_ASSERT_TRUE(parsed);
    const Tcp::endpoint backend_at(asio::ip::make_address(parsed->host), parsed->port);
    Tcp::acceptor front(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto proxy_context = context_of(tls::SslContext::tls_server, proxy);
    const auto port = front.local_endpoint().port();

    auto inner = ws::InnerTls::build(config_of(node.cert, node.key, node.cert));
    CO_ASSERT_TRUE(inner);
    auto trusting_proxy = context_of(tls::SslContext::tls_client, proxy);
    ws::WsTransport built_in("/zelkor", *inner);
    // Same inner TLS as built_in, but the last argument replaces the public authorities with the
    // test CA for the outer layer.
    ws::WsTransport test_ca("/zelkor", *inner, {}, trusting_proxy);

    // The built-in public authorities do not know the test CA.
    runtime::spawn(ex, proxy_one(front, *proxy_context, backend_at));
    auto untrusted =
        co_await built_in.connect(fmt::format("wss://proxy.test:{}/zelkor?__zelkor_dial_host=127.0.0.1", port));
    CO_ASSERT_TRUE(!untrusted);
    EXPECT_TRUE(untrusted.error().text().starts_with("all ws dial attempts failed: TLS handshake via 127.0.0.1: "))
        << untrusted.error().text();
    EXPECT_NE(untrusted.error().text().find("certificate verify failed"), std::string::npos);

    // Trusted, but the address names a host the certificate does not.
    runtime::spawn(ex, proxy_one(front, *proxy_context, backend_at));
    auto misnamed =
        co_await test_ca.connect(fmt::format("wss://other.test:{}/zelkor?__zelkor_dial_host=127.0.0.1", port));
    CO_ASSERT_TRUE(!misnamed);
    EXPECT_NE(misnamed.error().text().find("hostname mismatch"), std::string::npos) << misnamed.error().text();

    // Trusted and named: outer TLS, WebSocket and inner mutual TLS.
    Accepted accepted;
    // Started only now, since the two refused dials ended at the proxy and never reached the
    // backend.
    spawn_accept(ex, **listener, accepted);
    // proxy_one serves a single connection, so each dial needs a fresh one.
    runtime::spawn(ex, proxy_one(front, *proxy_context, backend_at));
    auto client = co_await test_ca.connect(fmt::format("wss://proxy.test:{}/zelkor?__zelkor_dial_host=127.0.0.1", port));
    CO_ASSERT_TRUE(client);
    co_await wait_accepted(accepted);
    CO_ASSERT_TRUE(*accepted);
    co_await exchange_messages(**client, ***accepted);
  }(proxy, node));
}

TEST(WsTransport, WssServerNamesAreCheckedBeforeDialling) {
  run_bounded([]() -> Async<void> {
    ws::WsTransport transport("/");
    auto bad = co_await transport.connect("wss://bad_name!:1/");
    CO_ASSERT_TRUE(!bad);
    // The text lacks the "all ws dial attempts failed" prefix seen on failed dials, which shows
    // that the name was refused before any connection was tried.
    EXPECT_EQ(bad.error(), CommError::io("invalid server name \"bad_name!\": invalid dns name"));
    // An IPv6 literal is a name, its brackets aside: the dial goes ahead.
    auto v6 = co_await transport.connect("wss://[::1]:1/");
    CO_ASSERT_TRUE(!v6);
    // Failing at the TCP connect shows that the literal got past the name check.
    EXPECT_TRUE(v6.error().text().starts_with("all ws dial attempts failed: TCP connect to [::1]:1: "))
        << v6.error().text();
  }());
}

TEST(WsWebpki, BuiltInAuthoritiesAreParsedOnceAndShared) {
  auto roots = ws::public_roots();
  ASSERT_TRUE(roots) << roots.error().text();
  // The distributed set of public web authorities, not an empty or cut list.
  EXPECT_GT(roots->size(), 100u);
  const auto& first = ws::webpki_client_config();
  ASSERT_TRUE(first) << first.error().message;
  // Comparing the pointers, not the contents, proves that a second call returns the same context
  // instead of parsing the authorities again.
  EXPECT_EQ(first->get(), ws::webpki_client_config()->get());
}

}  // namespace
