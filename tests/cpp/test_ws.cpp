// The WebSocket transport: address syntax, the byte stream over WebSocket
// messages, and what its listener does with requests it does not upgrade.
// The shared connection suite (test_comm.cpp) runs over it as well.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "accept_support.hpp"
#include "async_test_support.hpp"
#include "comm/framing/frames.hpp"
#include "comm/ws/address.hpp"
#include "comm/ws/byte_stream.hpp"
#include "comm/ws/transport.hpp"
#include "comm/ws/write_chunk.hpp"
#include "log_capture.hpp"
#include "runtime/event_loop.hpp"
#include "sample_messages.hpp"

using namespace zelkor;
using namespace zelkor::comm;
using runtime::Async;
using test::run_bounded;
using test::Accepted;
using test::spawn_accept;
using test::wait_accepted;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;
using RawWs = websocket::stream<Tcp::socket>;
// With this token an await returns its error code in a tuple and does not throw, so each call site
// unpacks it and decides for itself what a failure means.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

// ---- addresses ----

struct AddressCase {
  std::string text;
  std::string host;
  std::uint16_t port;
  // The request target: the path with its query, less the dial host parameters.
  std::string path;
  bool tls;
  // Hosts to dial in place of `host`, in the order they appear in the address.
  std::vector<std::string> dial_hosts;
};

TEST(WsAddress, ParsesHostPortPathAndDialHosts) {
  // A missing scheme means ws, and the port defaults to 80, or 443 for wss. Dial host parameters
  // are cut from the query wherever they stand: the fifth case leaves "/p?k=v" and collects three
  // hosts from two parameters, dropping the empty piece between the commas. A query left with
  // nothing loses its "?" too. Percent escapes stay as written, so "a%2Cb" is one host and not
  // two. A port may carry a plus sign or leading zeros.
  const std::vector<AddressCase> cases = {
      {"ws://h", "h", 80, "/", false, {}},
      {"wss://h", "h", 443, "/", true, {}},
      {"h:9000", "h", 9000, "/", false, {}},
      {"ws://h:1/a/b?x=1&y=2", "h", 1, "/a/b?x=1&y=2", false, {}},
      {"ws://h/p?__zelkor_dial_host=10.0.0.1,,10.0.0.2&k=v&__zelkor_dial_host=n3", "h", 80, "/p?k=v", false,
       {"10.0.0.1", "10.0.0.2", "n3"}},
      {"ws://h/p?__zelkor_dial_host=d", "h", 80, "/p", false, {"d"}},
      {"ws://h/p?", "h", 80, "/p", false, {}},
      {"ws://h/p?__zelkor_dial_host", "h", 80, "/p", false, {}},
      {"ws://h/p?__zelkor_dial_host=a%2Cb", "h", 80, "/p", false, {"a%2Cb"}},
      {"ws://[::1]:9000/", "[::1]", 9000, "/", false, {}},
      {"ws://h:65535", "h", 65535, "/", false, {}},
      {"ws://h:+80", "h", 80, "/", false, {}},
      {"ws://h:0080/x", "h", 80, "/x", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ws::parse_ws_address(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->path, c.path) << c.text;
    EXPECT_EQ(got->tls, c.tls) << c.text;
    EXPECT_EQ(got->dial_hosts, c.dial_hosts) << c.text;
  }
}

TEST(WsAddress, RefusesEmptyHostsAndBadPorts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"WS://h", "invalid port \"\": cannot parse integer from empty string"},
      {"ws://", "address has empty host: ws://"},
      {"ws://:80/x", "address has empty host: ws://:80/x"},
      {"ws://:x/", "invalid port \"x\": invalid digit found in string"},
      {"ws://h:80?x=1", "invalid port \"80?x=1\": invalid digit found in string"},
      {"ws://[::1]/", "invalid port \"1]\": invalid digit found in string"},
      {"ws://h:65536", "invalid port \"65536\": number too large to fit in target type"},
      {"ws://h:99999999999999999999", "invalid port \"99999999999999999999\": number too large to fit in target type"},
      {"ws://h:-1", "invalid port \"-1\": invalid digit found in string"},
      {"ws://h:+", "invalid port \"+\": invalid digit found in string"},
      {"ws://h:", "invalid port \"\": cannot parse integer from empty string"},
      {"ws://h: 80", "invalid port \" 80\": invalid digit found in string"},
  };
  for (const auto& [text, error] : cases) {
    auto got = ws::parse_ws_address(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), CommError::io(error)) << text;
  }
}

TEST(WsWriteChunk, SettingTexts) {
  // The default is 8 MiB. Unset, empty, zero, signed negative, padded and non-decimal texts fall
  // back to it, as does 2^64, one more than the type holds. A leading plus is accepted, and the
  // largest 64-bit value is taken as it is, without a cap.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 8388608}, {"", 8388608},       {"0", 8388608},          {"-5", 8388608},
      {" 100", 8388608},       {"1e6", 8388608},    {"18446744073709551616", 8388608},
      {"+4096", 4096},         {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [text, want] : cases) {
    // The view borrows from the string in `cases`, which outlives the call.
    EXPECT_EQ(ws::write_chunk_from(text ? std::optional<std::string_view>(*text) : std::nullopt), want)
        << text.value_or("<unset>");
  }
}

// ---- the byte stream ----

// Sets the write chunk variable for one test.
class ChunkSetting {
 public:
  // The environment belongs to the whole process, so the object must outlive the streams that are
  // meant to see the value. The tests declare it ahead of run_bounded for that reason.
  explicit ChunkSetting(const char* value) { ::setenv("ZELKOR_WS_WRITE_CHUNK_BYTES", value, 1); }
  ~ChunkSetting() { ::unsetenv("ZELKOR_WS_WRITE_CHUNK_BYTES"); }
};

// A WebSocket connection over loopback: the server end as the byte stream
// under test, the client end raw, to send and read single messages.
struct StreamPair {
  std::shared_ptr<ws::WsByteStream<Tcp::socket>> stream;
  // Held by pointer so that its address stays the same when the pair is moved; spawned coroutines
  // keep references to it.
  std::unique_ptr<RawWs> raw;
};

Async<StreamPair> stream_pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port. The socket listens from here on, so the connect below
  // cannot come too early.
  Tcp::acceptor acceptor(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto raw = std::make_unique<RawWs>(ex);
  ws::apply_connection_settings(*raw);
  std::optional<RawWs> server;
  // Set as the very last step of the server side. The client's handshake can return before the
  // server's has finished, and moving `server` out at that point would take a stream still in use.
  // Waiting for the flag also keeps the referenced locals alive for as long as the coroutine needs
  // them.
  bool accepted = false;
  // The server side needs its own coroutine because each handshake waits for the other end. Its
  // state comes in as parameters and not as captures: captures live in the lambda object, a
  // temporary that is gone after this statement, while parameters are kept in the coroutine's
  // frame.
  runtime::spawn(ex, [](Tcp::acceptor& a, std::optional<RawWs>& out, bool& done) -> Async<void> {
    auto [ec, socket] = co_await a.async_accept(kAwait);
    EXPECT_FALSE(ec);
    out.emplace(std::move(socket));
    ws::apply_connection_settings(*out);
    auto [hec] = co_await out->async_accept(kAwait);
    EXPECT_FALSE(hec) << hec.message();
    done = true;
  }(acceptor, server, accepted));
  auto [cec] = co_await raw->next_layer().async_connect(acceptor.local_endpoint(), kAwait);
  EXPECT_FALSE(cec);
  auto [hec] = co_await raw->async_handshake("127.0.0.1", "/", kAwait);
  EXPECT_FALSE(hec) << hec.message();
  while (!accepted) co_await runtime::sleep_for(std::chrono::milliseconds(1));
  co_return StreamPair{std::make_shared<ws::WsByteStream<Tcp::socket>>(std::move(*server)), std::move(raw)};
}

Async<void> send_binary(RawWs& raw, std::string_view bytes) {
  // The message type sticks to the stream until changed, so it is set for each send; one test
  // switches the same stream to text.
  raw.binary(true);
  auto [ec, n] = co_await raw.async_write(asio::buffer(bytes.data(), bytes.size()), kAwait);
  EXPECT_FALSE(ec) << ec.message();
}

// Reads `count` bytes in reads of at most `piece` bytes.
Async<std::string> read_exactly(AsyncStream& s, std::size_t count, std::size_t piece) {
  std::string out;
  std::vector<std::uint8_t> buf(piece);
  while (out.size() < count) {
    // Asks for no more than is still missing, so bytes beyond `count` are left for the next
    // reader.
    auto n = co_await s.read_some(std::span(buf.data(), std::min(piece, count - out.size())));
    EXPECT_TRUE(n && *n > 0);
    // EXPECT does not leave the function, so without this a failed or ended stream would keep the
    // loop going forever.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

TEST(WsByteStream, ReadsJoinBinaryMessagesAndReportTextAndCloseOnce) {
  run_bounded([]() -> Async<void> {
    auto p = co_await stream_pair();
    // The plain gtest ASSERT macros use `return`, which a coroutine may not contain, hence the CO_
    // form.
    CO_ASSERT_TRUE(p.stream && p.raw);
    co_await send_binary(*p.raw, "abc");
    co_await send_binary(*p.raw, "");  // skipped: no read result of its own
    // A ping between two data messages must leave no trace in the bytes read.
    auto [pec] = co_await p.raw->async_ping({}, kAwait);
    EXPECT_FALSE(pec);
    co_await send_binary(*p.raw, "defgh");
    // Two bytes at a time: a message longer than the room is handed out
    // over several reads, the next one following without a seam.
    auto got1 = co_await read_exactly(*p.stream, 8, 2);
    EXPECT_EQ(got1, "abcdefgh");

    p.raw->text(true);
    auto [tec, tn] = co_await p.raw->async_write(asio::buffer(std::string_view("hi")), kAwait);
    EXPECT_FALSE(tec);
    std::vector<std::uint8_t> buf(16);
    // The text message is reported as an error but does not end the stream: the read after it
    // still gets to the close.
    auto text = co_await p.stream->read_some(buf);
    CO_ASSERT_TRUE(!text);
    EXPECT_EQ(text.error().text, "ws text frame on binary-only transport");
    EXPECT_FALSE(text.error().aborted);

    // The peer's close waits for our answer, which the next read sends.
    bool closed = false;
    runtime::spawn(co_await asio::this_coro::executor, [](RawWs& raw, bool& done) -> Async<void> {
      auto [ec] = co_await raw.async_close(websocket::close_code::normal, kAwait);
      EXPECT_FALSE(ec) << ec.message();
      done = true;
    }(*p.raw, closed));
    auto close = co_await p.stream->read_some(buf);
    CO_ASSERT_TRUE(!close);
    EXPECT_EQ(close.error().text, "ws closed: code=1000 reason=");
    // The close is an error only once. From then on a read gives zero bytes, the mark of a
    // finished stream. The loop below then waits for the closing coroutine, which still refers to
    // `closed` and the raw stream.
    auto end = co_await p.stream->read_some(buf);
    CO_ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
    while (!closed) co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }());
}

Async<std::vector<std::size_t>> read_message_sizes(RawWs& raw, std::size_t total) {
  std::vector<std::size_t> sizes;
  std::size_t got = 0;
  while (got < total) {
    // Each read takes one whole message and appends it to the buffer, so a fresh buffer per round
    // makes its size the size of that message. The loop stops as soon as `total` bytes have come,
    // as one more read would wait for a message nobody sends.
    beast::flat_buffer buf;
    auto [ec, n] = co_await raw.async_read(buf, kAwait);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) break;
    EXPECT_TRUE(raw.got_binary());
    sizes.push_back(buf.size());
    got += buf.size();
  }
  co_return sizes;
}

TEST(WsByteStream, WritesBecomeMessagesOfAtMostTheChunkSize) {
  ChunkSetting chunk("4096");
  run_bounded([]() -> Async<void> {
    auto p = co_await stream_pair();
    CO_ASSERT_TRUE(p.stream && p.raw);
    std::vector<std::uint8_t> data(10000, 7);
    // One call sends one message at most and returns how much it took; the other 5904 bytes are
    // left to the caller.
    auto n = co_await p.stream->write_some(data);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4096u);
    auto got2 = co_await read_message_sizes(*p.raw, 4096);
    EXPECT_EQ(got2, (std::vector<std::size_t>{4096}));

    // Pieces are gathered into chunk-sized messages across their seams.
    std::vector<std::uint8_t> a(3000, 1), b(5000, 2), c(2000, 3);
    std::vector<std::span<const std::uint8_t>> pieces{a, b, c};
    // The 10000 bytes are cut without regard to the pieces: 3000 of a with 1096 of b, then 3904 of
    // b with 192 of c, then the last 1808 of c. Nothing is read until this call returns, so the
    // total has to stay small enough for the socket buffers to hold.
    auto all = co_await p.stream->write_all(pieces);
    EXPECT_FALSE(all.error);
    EXPECT_EQ(all.written, 10000u);
    auto got3 = co_await read_message_sizes(*p.raw, 10000);
    EXPECT_EQ(got3, (std::vector<std::size_t>{4096, 4096, 1808}));

    // A short write is one message of its own length.
    std::vector<std::uint8_t> small(10, 9);
    auto small_written = co_await p.stream->write_some(small);
    EXPECT_EQ(small_written.value_or(0), 10u);
    auto got4 = co_await read_message_sizes(*p.raw, 10);
    EXPECT_EQ(got4, (std::vector<std::size_t>{10}));
  }());
}

TEST(WsByteStream, AMessageAboveTheLimitEndsTheReadersStream) {
  // 64 MiB and one byte: one byte above the largest message.
  ChunkSetting chunk("67108865");
  run_bounded([]() -> Async<void> {
    auto p = co_await stream_pair();
    CO_ASSERT_TRUE(p.stream && p.raw);
    // Sent from a coroutine of its own: the message is far larger than the socket buffers, so
    // awaiting the write here would block before the read that has to go with it.
    runtime::spawn(co_await asio::this_coro::executor, [](RawWs& raw) -> Async<void> {
      // The reader gives up after the frame's header, so this write may fail.
      std::string big(67108865, 'x');
      raw.binary(true);
      co_await raw.async_write(asio::buffer(big), kAwait);
    }(*p.raw));
    std::vector<std::uint8_t> buf(64);
    auto r = co_await p.stream->read_some(buf);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().text, beast::error_code(websocket::error::message_too_big).message());
    // As with a close, the failure is reported once and the stream then reads as ended.
    auto after = co_await p.stream->read_some(buf);
    CO_ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u);
    // Ends the sender's write, if still under way, before the loop goes.
    p.raw->next_layer().close();
    // Gives the sender a chance to return from its cancelled write while the raw stream it refers
    // to still exists.
    co_await test::yield_a_while();
  }());
}

// ---- the transport ----

Async<std::unique_ptr<RawWs>> raw_dial(Tcp::endpoint at, std::string target) {
  auto raw = std::make_unique<RawWs>(co_await asio::this_coro::executor);
  ws::apply_connection_settings(*raw);
  auto [cec] = co_await raw->next_layer().async_connect(at, kAwait);
  EXPECT_FALSE(cec);
  // Completes only when the listener answers the upgrade, so an accept has to be running already;
  // the tests call spawn_accept first.
  auto [hec] = co_await raw->async_handshake("127.0.0.1", target, kAwait);
  EXPECT_FALSE(hec) << hec.message();
  co_return raw;
}

Tcp::endpoint endpoint_of(std::string_view ws_address) {
  auto parsed = ws::parse_ws_address(ws_address);
  EXPECT_TRUE(parsed);
  // The address must be the one the listener reports, with the port it really got, and its host
  // must be a numeric address, since make_address does not resolve names.
  return Tcp::endpoint(asio::ip::make_address(parsed->host), parsed->port);
}

TEST(WsTransport, AFrameSplitAcrossMessagesAnywhereDecodes) {
  run_bounded([]() -> Async<void> {
    ws::WsTransport transport("/");
    const std::vector<core::Message> messages{test::to_client_sample("first"), test::message_of_encoded_size(5000)};
    core::Bytes wire;
    // Both messages end up framed back to back in one run of bytes, which the modes below cut
    // without regard to where a frame begins.
    CO_ASSERT_TRUE(framing::frame_batch(messages, wire));
    // Cut points: every byte its own message, a cut inside the first
    // header, one inside the second body, and everything in one message.
    const std::vector<std::vector<std::size_t>> splits = {
        {}, {1, 2, 3}, {wire.size() / 2, wire.size() - 1}, {0, 0, 5, 5, wire.size()}};
    // Mode -1 stands for the single-byte split, whose cuts are computed; the others index
    // `splits`. Each mode gets a new listener and connection, so nothing left over from one split
    // can help or upset the next.
    for (int mode = -1; mode < static_cast<int>(splits.size()); ++mode) {
      auto listener = co_await transport.listen(transport.new_address());
      CO_ASSERT_TRUE(listener);
      Accepted server;
      spawn_accept(co_await asio::this_coro::executor, **listener, server);
      auto raw = co_await raw_dial(endpoint_of((*listener)->address()), "/");
      co_await wait_accepted(server);
      CO_ASSERT_TRUE(*server);
      std::vector<std::size_t> cuts;
      if (mode < 0) {
        for (std::size_t i = 1; i < wire.size(); ++i) cuts.push_back(i);
      } else {
        cuts = splits[mode];
      }
      // A cut is the offset where a message ends, so the end of the wire bytes closes the last
      // one. Repeated offsets give empty messages: {0, 0, 5, 5, size} with this one added sends
      // two empty messages, five bytes, an empty one, the rest and a final empty one.
      cuts.push_back(wire.size());
      std::size_t from = 0;
      for (auto cut : cuts) {
        co_await send_binary(*raw, std::string_view(reinterpret_cast<const char*>(wire.data()) + from, cut - from));
        from = cut;
      }
      for (const auto& m : messages) {
        auto got = co_await (**server)->recv();
        CO_ASSERT_TRUE(got);
        EXPECT_TRUE(*got == m) << "split mode " << mode;
      }
    }
  }());
}

// Sends `request` on a plain TCP connection and returns all the listener
// answers before it hangs up.
Async<std::string> exchange(Tcp::endpoint at, std::string request) {
  Tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(at, kAwait);
  EXPECT_FALSE(cec);
  // A failed write shows in the answer read below.
  co_await asio::async_write(s, asio::buffer(request), kAwait);
  std::string answer;
  for (;;) {
    char buf[512];
    // The loop ends on the error that the listener's hang-up causes; a connection left open would
    // keep it waiting. The bytes are appended before the error is looked at, so none that came
    // with it are lost.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    answer.append(buf, n);
    if (ec) break;
  }
  co_return answer;
}

// Looks like the start of a TLS handshake, then text: no HTTP request.
constexpr char kGarbage[] = "\x16\x03\x01\x00\xff garbage\r\n\r\n";

std::string upgrade_request(std::string_view target) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      target);
}

// One binary frame as a client sends it: masked, the payload's length in
// the shortest form.
std::string masked_binary_frame(std::span<const std::uint8_t> payload) {
  // 0x82 marks a final, unfragmented frame with binary content.
  std::string out{'\x82'};
  if (payload.size() < 126) {
    // The top bit says that the payload is masked, which the protocol demands of clients. Lengths
    // below 126 share this byte.
    out += static_cast<char>(0x80 | payload.size());
  } else {
    // 126 announces a two-byte length, high byte first: 300 bytes give 0xfe, 0x01, 0x2c. There is
    // no eight-byte form here, so a payload must stay below 65536 bytes.
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(mask, 4);
  // The receiver undoes the mask by applying the same XOR again, counting from the start of each
  // frame's payload.
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

TEST(WsTransport, FramesSentInTheSameWriteAsTheUpgradeRequestAreKept) {
  run_bounded([]() -> Async<void> {
    ws::WsTransport transport("/");
    auto listener = co_await transport.listen(transport.new_address());
    CO_ASSERT_TRUE(listener);
    Accepted server;
    spawn_accept(co_await asio::this_coro::executor, **listener, server);
    const std::vector<core::Message> messages{test::to_client_sample("first"), test::message_of_encoded_size(300)};
    core::Bytes wire;
    CO_ASSERT_TRUE(framing::frame_batch(messages, wire));
    // Two WebSocket messages, the first ending inside the batch's first
    // frame, all in one write with the request.
    const std::span<const std::uint8_t> all(wire);
    // The listener's read of the HTTP request can take in bytes that follow it. Those bytes have
    // to be handed on to the WebSocket stream, or the first message would be missing or cut. The
    // first ten bytes go in one message and the rest in another, so the joining of messages is
    // exercised on this path too.
    const std::string bytes = upgrade_request("/") + masked_binary_frame(all.first(10)) +
                              masked_binary_frame(all.subspan(10));
    Tcp::socket client(co_await asio::this_coro::executor);
    auto [cec] = co_await client.async_connect(endpoint_of((*listener)->address()), kAwait);
    CO_ASSERT_TRUE(!cec);
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(bytes), kAwait);
    CO_ASSERT_TRUE(!wec);
    co_await wait_accepted(server);
    CO_ASSERT_TRUE(*server);
    for (const auto& m : messages) {
      auto got = co_await (**server)->recv();
      CO_ASSERT_TRUE(got);
      EXPECT_TRUE(*got == m);
    }
  }());
}

TEST(WsTransport, RefusedRequestsEndOnlyTheirOwnConnection) {
  core::LogCapture logs;
  run_bounded([](core::LogCapture& logs) -> Async<void> {
    // The served path's own query is not compared either.
    ws::WsTransport transport("/q?a=b");
    // The path given here has no effect: the listener serves the transport's own path, as the
    // reported address shows.
    auto listener = co_await transport.listen("ws://127.0.0.1:0/other");
    CO_ASSERT_TRUE(listener);
    EXPECT_TRUE((*listener)->address().ends_with("/q?a=b")) << (*listener)->address();
    const auto at = endpoint_of((*listener)->address());
    // One accept call goes through every refused connection.
    Accepted server;
    spawn_accept(co_await asio::this_coro::executor, **listener, server);

    // The path matches nothing served; the answer names it without its query.
    auto got5 = co_await exchange(at, upgrade_request("/r?q"));
    EXPECT_EQ(got5, "HTTP/1.1 404 Not Found\r\n\r\npath /r not served");
    // The path is right but no upgrade is asked for, so this gets an HTTP answer too, with status
    // 400.
    auto plain = co_await exchange(at, "GET /q HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(plain.starts_with("HTTP/1.1 400")) << plain;
    // The length is given because the text holds a zero byte, where a plain C string would end
    // after three bytes. The subtracted one is the terminator. What cannot be read as a request
    // gets no answer, only the hang-up.
    auto got6 = co_await exchange(at, std::string(kGarbage, sizeof kGarbage - 1));
    EXPECT_EQ(got6, "");
    std::string huge = "GET /q HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    auto got7 = co_await exchange(at, huge);
    EXPECT_EQ(got7, "");
    auto with_body = upgrade_request("/q");
    // The request ends with a header's line break and then an empty line. Stepping back two
    // characters lands before the empty line, so the new field becomes the last header.
    with_body.insert(with_body.size() - 2, "Content-Length: 5\r\n");
    auto got8 = co_await exchange(at, with_body + "hello");
    EXPECT_EQ(got8, "");
    // After five refusals the single accept call has still not returned, and it is this same call
    // that takes the good connection below.
    EXPECT_FALSE(server);

    // The query is not compared.
    auto raw = co_await raw_dial(at, "/q?z=1");
    co_await wait_accepted(server);
    CO_ASSERT_TRUE(*server);
    co_await send_binary(*raw, "");
    int rejected = 0;
    for (const auto& e : logs.entries) {
      // Other parts may log during the test as well, so only this target, level and prefix are
      // counted. The expected five are the unknown path, the missing upgrade, the garbage, the
      // oversized header and the request with a body.
      if (e.target == "zelkor_comm::ws" && e.level == core::LogLevel::Debug &&
          e.message.starts_with("ws handshake rejected: ")) {
        ++rejected;
      }
    }
    EXPECT_EQ(rejected, 5);
  }(logs));
}

TEST(WsTransport, ListenAndDialFailures) {
  run_bounded([]() -> Async<void> {
    ws::WsTransport transport("/q");
    EXPECT_EQ(transport.new_address(), "ws://127.0.0.1:0/q");
    auto wss = co_await transport.listen("wss://127.0.0.1:0/");
    CO_ASSERT_TRUE(!wss);
    EXPECT_EQ(wss.error().text(), "wss:// listener not supported \u2014 TLS termination belongs at the proxy");
    // An address that does not parse fails before any dialling, and its error comes back without
    // the "all ws dial attempts failed" prefix.
    auto bad = co_await transport.connect("ws://:80/x");
    CO_ASSERT_TRUE(!bad);
    EXPECT_EQ(bad.error().text(), "address has empty host: ws://:80/x");

    // A port nothing listens on: both dial hosts refuse, only the last is
    // named.
    auto ex = co_await asio::this_coro::executor;
    std::uint16_t closed_port = 0;
    {
      // Binding to port 0 finds a free port, and leaving the block closes the acceptor, so a later
      // connect there is refused.
      Tcp::acceptor a(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      closed_port = a.local_endpoint().port();
    }
    // The dial hosts replace the address's own host, so h.invalid, a name reserved never to
    // resolve, does no harm.
    auto refused = co_await transport.connect(
        fmt::format("ws://h.invalid:{}/?__zelkor_dial_host=127.0.0.2,127.0.0.1", closed_port));
    CO_ASSERT_TRUE(!refused);
    const auto prefix = fmt::format("all ws dial attempts failed: TCP connect to 127.0.0.1:{}: ", closed_port);
    EXPECT_TRUE(refused.error().text().starts_with(prefix)) << refused.error().text();
    EXPECT_EQ(refused.error().text().find("127.0.0.2"), std::string::npos);
  }());
}

TEST(WsTransport, DialHostsAreTriedInOrderAndTheHostHeaderNamesTheAddress) {
  run_bounded([]() -> Async<void> {
    auto ex = co_await asio::this_coro::executor;
    // A listener on 127.0.0.1 only: 127.0.0.2 at the same port refuses.
    Tcp::acceptor raw_server(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = raw_server.local_endpoint().port();
    std::optional<http::request<http::string_body>> seen;
    runtime::spawn(ex, [](Tcp::acceptor& a, std::optional<http::request<http::string_body>>& out) -> Async<void> {
      auto [ec, socket] = co_await a.async_accept(kAwait);
      EXPECT_FALSE(ec);
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      auto [rec, n] = co_await http::async_read(socket, buf, req, kAwait);
      EXPECT_FALSE(rec);
      // Stored before the coroutine ends and its socket closes. That hang-up is what makes the
      // connect below return, so by then `seen` is filled.
      out.emplace(std::move(req));
      // Then hang up: the handshake fails.
    }(raw_server, seen));
    ws::WsTransport transport("/");
    auto got = co_await transport.connect(
        fmt::format("ws://proxy.example:{}/p?k=v&__zelkor_dial_host=127.0.0.2,127.0.0.1", port));
    CO_ASSERT_TRUE(!got);
    // The error comes from the handshake via the second host, which shows that the first host's
    // refusal did not end the attempt.
    EXPECT_TRUE(got.error().text().starts_with("all ws dial attempts failed: ws handshake via 127.0.0.1: "))
        << got.error().text();
    CO_ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->target(), "/p?k=v");
    // The Host header carries the name and port from the address, not the host actually dialled,
    // so a proxy can route by it.
    EXPECT_EQ((*seen)[http::field::host], fmt::format("proxy.example:{}", port));
    // A field that is absent also reads as empty here.
    EXPECT_EQ((*seen)[http::field::user_agent], "");
    // The key is 16 bytes in base64, which makes 24 characters with padding.
    EXPECT_EQ((*seen)[http::field::sec_websocket_key].size(), 24u);
  }());
}

}  // namespace
