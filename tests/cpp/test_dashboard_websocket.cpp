// The live-update WebSocket: the upgrade's refusals, the session over a
// connection of the test's own (lag, a closed channel, a failed send, the
// browser leaving), and a real browser-like client on a raw socket that
// upgrades "/ws", receives updates, pings and closes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstring>
#include <memory>
#include <string>

#include "async_test_support.hpp"
#include "log_capture.hpp"
#include "loopback_socket.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/dashboard/dashboard_router.hpp"
#include "scheduler/dashboard/server.hpp"
#include "scheduler/dashboard/websocket.hpp"

namespace zelkor::scheduler::dashboard {
namespace {

namespace json = boost::json;

http::HttpRequest upgrade_request(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
  http::HttpRequest r{std::move(method), "/ws"};
  r.headers = std::move(headers);
  return r;
}

// A complete upgrade request that the refusal check accepts. "Upgrade" as one entry of a list and
// "WebSocket" in mixed case are deliberate parts of it: both headers have to be matched by token
// and without regard to case.
const std::vector<std::pair<std::string, std::string>> kGoodHeaders{{"Connection", "keep-alive, Upgrade"},
                                                                    {"Upgrade", "WebSocket"},
                                                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                                    {"Sec-WebSocket-Version", "13"}};

// Compares names exactly, so the name must be written as in kGoodHeaders; another spelling removes
// nothing.
auto without(std::string_view name) {
  auto h = kGoodHeaders;
  std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
  return h;
}
// Replaces a header instead of adding a second one with the same name. The replaced header moves
// to the end of the list.
auto with(std::string_view name, std::string value) {
  auto h = without(name);
  h.emplace_back(std::string(name), std::move(value));
  return h;
}

TEST(UpgradeRefusalTest, ChecksInOrder) {
  struct Case {
    http::HttpRequest request;
    unsigned status;
    const char* body;
  };
  // Good in everything but its version, so it passes the method and header checks and reaches the
  // last refusal, 426.
  http::HttpRequest old = upgrade_request(kGoodHeaders);
  old.version = 10;
  // Most cases break one thing in a good request, so the answer shows which check caught it. The
  // request without headers fails several checks and must report Connection, the first of them.
  // The "\xff" literal is split in two because the letters "ade" are hex digits and would
  // otherwise be read as part of the escape.
  const Case cases[] = {
      {upgrade_request(kGoodHeaders, "HEAD"), 405, "Request method must be `GET`"},
      {upgrade_request({}), 400, "Connection header did not include 'upgrade'"},
      {upgrade_request(without("Connection")), 400, "Connection header did not include 'upgrade'"},
      {upgrade_request(with("Connection", "Upgr\xff" "ade")), 400, "Connection header did not include 'upgrade'"},
      {upgrade_request(without("Upgrade")), 400, "`Upgrade` header did not include 'websocket'"},
      {upgrade_request(with("Upgrade", "h2c")), 400, "`Upgrade` header did not include 'websocket'"},
      {upgrade_request(without("Sec-WebSocket-Key")), 400, "`Sec-WebSocket-Key` header missing"},
      {upgrade_request(without("Sec-WebSocket-Version")), 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {upgrade_request(with("Sec-WebSocket-Version", "8")), 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {old, 426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& c : cases) {
    auto refused = upgrade_refusal(c.request);
    // Must be an ASSERT, as the lines below dereference the optional.
    ASSERT_TRUE(refused.has_value()) << c.body;
    EXPECT_EQ(refused->status, c.status) << c.body;
    EXPECT_EQ(refused->body, c.body);
  }
  EXPECT_FALSE(upgrade_refusal(upgrade_request(kGoodHeaders)).has_value());
  // A request that passes gets status 101 and an upgrade handler in the response.
  const http::HttpResponse switching = ws_response(upgrade_request(kGoodHeaders), runtime::broadcast<DashboardUpdate>(4));
  EXPECT_EQ(switching.status, 101u);
  EXPECT_TRUE(static_cast<bool>(switching.upgrade));
}

// ---- the session over a connection of the test's own

class FakeConnection final : public http::WebSocketConnection {
 public:
  // The two ends of one queue: the test holds the sending end as the browser, and read_and_discard
  // waits on the other. The int values carry no meaning; a message matters only by arriving.
  FakeConnection() {
    auto [tx, rx] = runtime::unbounded_queue<int>();
    browser = std::move(tx);
    inbound_ = std::move(rx);
  }
  // A refused send leaves no entry in "sent", so that list holds just what was delivered.
  runtime::Async<bool> send_text(std::string text) override {
    if (fail_sends) co_return false;
    sent.push_back(std::move(text));
    co_return true;
  }
  // Suspends until the test sends something. It returns false once the sending end is gone and the
  // queue is empty, which stands for the browser having left.
  runtime::Async<bool> read_and_discard() override {
    auto message = co_await inbound_.recv();
    co_return message.has_value();
  }
  // Counts the call but leaves the inbound queue open, so a test can tell closing the connection
  // from the end of the session.
  runtime::Async<void> close() override {
    ++closes;
    co_return;
  }

  // What the browser sends; reset ends the browser's side.
  runtime::Sender<int> browser;
  std::vector<std::string> sent;
  bool fail_sends = false;
  int closes = 0;

 private:
  runtime::Receiver<int> inbound_;
};

// The generation serves as a tag by which the tests recognise an update after it has become JSON.
std::shared_ptr<const DashboardUpdate> update_of(std::uint64_t generation) {
  auto u = std::make_shared<DashboardUpdate>();
  u->graph_generation = generation;
  return u;
}

TEST(DashboardSessionTest, SkipsWhatItLaggedBehindAndIgnoresTheBrowser) {
  core::LogCapture logs;
  auto connection = std::make_shared<FakeConnection>();
  test::run_bounded([](std::shared_ptr<FakeConnection> conn) -> runtime::Async<void> {
    auto updates = runtime::broadcast<DashboardUpdate>(kUpdateChannelCapacity);
    runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
    auto session = tasks.spawn(handle_websocket(conn, updates));
    // Gives the session a turn to start and subscribe before the updates are sent.
    co_await test::yield_a_while();
    // 70 updates before the forwarder gets a turn: the six oldest are lost.
    for (std::uint64_t g = 0; g < 70; ++g) updates.send(update_of(g));
    conn->browser.send_now(1);  // a message from the browser, dropped unread
    co_await test::yield_a_while();
    // The channel keeps the newest 64 of the 70 updates, so generations 0 to 5 are lost and 6 to
    // 69 arrive in order.
    CO_ASSERT_EQ(conn->sent.size(), 64u);
    EXPECT_EQ(json::parse(conn->sent.front()).at("graph_generation"), 6);
    EXPECT_EQ(json::parse(conn->sent.back()).at("graph_generation"), 69);
    // The lag does not end the session: the next update is forwarded as usual.
    updates.send(update_of(70));
    co_await test::yield_a_while();
    EXPECT_EQ(conn->sent.size(), 65u);
    EXPECT_EQ(conn->closes, 0);
    // The browser leaves: the session ends and the forwarder with it.
    conn->browser.reset();
    while (!session.finished()) co_await test::yield_a_while();
  }(connection));
  // The figure in the message is the number of updates lost, 70 - 64 = 6.
  EXPECT_TRUE(logs.has(core::LogLevel::Debug, "zelkor_scheduler::dashboard", "Dashboard WebSocket lagged 6 frames; resyncing"));
  EXPECT_TRUE(logs.has(core::LogLevel::Debug, "zelkor_scheduler::dashboard", "Dashboard WebSocket client disconnected"));
}

TEST(DashboardSessionTest, ClosedChannelOrFailedSendClosesButKeepsReading) {
  // Both ways in which forwarding can stop must lead to the same end, so one body checks them in
  // turn.
  for (const bool fail_send : {false, true}) {
    auto connection = std::make_shared<FakeConnection>();
    connection->fail_sends = fail_send;
    test::run_bounded([](std::shared_ptr<FakeConnection> conn, bool fail_send) -> runtime::Async<void> {
      auto updates = runtime::broadcast<DashboardUpdate>(kUpdateChannelCapacity);
      runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
      auto session = tasks.spawn(handle_websocket(conn, updates));
      co_await test::yield_a_while();
      if (fail_send) {
        // The failure shows only when something is sent, so this case needs an update.
        updates.send(update_of(1));
      } else {
        // Gives up the test's sender, which the session must take as the end of the channel.
        updates.reset();
      }
      co_await test::yield_a_while();
      // Closed exactly once, although the session itself has not finished.
      EXPECT_EQ(conn->closes, 1);
      // The session goes on reading until the browser's side ends.
      EXPECT_FALSE(session.finished());
      // With the browser's end gone the pending read returns false, and this lets the session
      // finish. If it did not, the wait below would go on.
      conn->browser.reset();
      while (!session.finished()) co_await test::yield_a_while();
    }(connection, fail_send));
  }
}

// ---- a browser-like client on a raw socket

using test::connect_to;
using test::send_all;


// Reads exactly n bytes (fewer when the connection ends).
std::string read_exact(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // recv may return fewer bytes than asked for, so the loop goes on from where the last call
    // stopped.
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    // 0 means that the peer closed and a negative value is an error; both end the read, and the
    // caller sees a short string.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// The handshake answer, read byte by byte up to its blank line so that no
// frame byte is taken with it.
std::string read_head(int fd) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    std::string c = read_exact(fd, 1);
    // An empty read means the connection ended before the blank line; without this check the loop
    // would never finish.
    if (c.empty()) break;
    head += c;
  }
  return head;
}

struct Frame {
  int opcode = -1;  // -1: the connection ended
  std::string payload;
};

// Reads one whole server frame and blocks until it is there. Its opcode is -1 if the connection
// ends before the two header bytes arrive.
Frame read_frame(int fd) {
  const std::string head = read_exact(fd, 2);
  if (head.size() < 2) return {};
  Frame f;
  // The first byte holds the opcode in its low four bits and the final-fragment flag in its top
  // bit. The top bit of the second byte is the mask flag, which a server must leave clear.
  f.opcode = head[0] & 0x0f;
  EXPECT_TRUE(head[0] & 0x80) << "a fragmented frame";
  EXPECT_FALSE(head[1] & 0x80) << "a masked frame from the server";
  std::uint64_t len = static_cast<unsigned char>(head[1]) & 0x7f;
  // Lengths up to 125 stand in the header byte itself. 126 announces two more bytes and 127 eight,
  // most significant first: 0x01 0x2c gives 1 << 8 | 0x2c = 300.
  if (len == 126 || len == 127) {
    const std::string ext = read_exact(fd, len == 126 ? 2 : 8);
    len = 0;
    for (unsigned char c : ext) len = len << 8 | c;
  }
  f.payload = read_exact(fd, len);
  return f;
}

// Builds a frame as a client must send it, since WebSocket requires client frames to be masked.
// The 0x80 marks a final fragment in the first byte and a masked payload in the second.
std::string masked_frame(int opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  // The length has to stay at or below 125, because 126 and 127 would be read as the markers of a
  // longer length field.
  f.push_back(static_cast<char>(0x80 | payload.size()));  // short payloads only
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  // XORs the payload with the four mask bytes in rotation: "hi", 0x68 0x69, becomes 0x79 0x4b.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// True means that a read will not block, which is also the case when the peer has hung up. A
// caller must still be ready for a frame with opcode -1. A timeout and a poll error both give
// false.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Runs a real server on the loopback interface while the test thread makes blocking socket calls.
// The tests act as the producer by sending into updates_, the channel the router was built with.
class DashboardWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<const http::Router>(build_router(updates_, std::nullopt, std::nullopt, nullptr));
    // This loop only drives the start and is gone when SetUp returns; the server goes on answering
    // without it.
    runtime::EventLoop loop;
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    auto started = loop.block_on(DashboardServer::start("127.0.0.1:0", std::move(router)));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    server_ = std::move(*started);
    port_ = static_cast<std::uint16_t>(std::stoi(server_->address().substr(server_->address().rfind(':') + 1)));
  }

  // Sends updates (the producer's part) until a frame is waiting.
  bool feed_until_readable(int fd, std::uint64_t generation) {
    // The client can read the handshake answer before the session has subscribed, and an update
    // sent in that gap would be missed. Sending is therefore repeated, with up to 20 ms of waiting
    // per round and about 20 s in all.
    for (int i = 0; i < 1000; ++i) {
      updates_.send(update_of(generation));
      if (readable_within(fd, 20)) return true;
    }
    return false;
  }

  // Declared before server_, so it is destroyed after it and the channel outlasts the server.
  UpdateSender updates_ = runtime::broadcast<DashboardUpdate>(kUpdateChannelCapacity);
  std::unique_ptr<DashboardServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(DashboardWebSocketTest, ABrowserReceivesUpdatesPingsAndCloses) {
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  send_all(fd,
           "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string head = read_head(fd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  // The accept value is computed from the Sec-WebSocket-Key as the WebSocket standard lays down,
  // so changing the key in the request means changing this text.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;

  ASSERT_TRUE(feed_until_readable(fd, 7));
  Frame first = read_frame(fd);
  ASSERT_EQ(first.opcode, 1);  // text
  const json::object update = json::parse(first.payload).as_object();
  EXPECT_EQ(update.at("graph_generation"), 7);
  EXPECT_TRUE(update.contains("status"));

  // The browser's text and ping change nothing but the pong.
  send_all(fd, masked_frame(0x1, "hello"));
  // A pong has to carry the payload of its ping, hence the check for "hi" below.
  send_all(fd, masked_frame(0x9, "hi"));
  bool pong = false;
  bool text_after = false;
  // Updates of generation 7 may still be queued, so text frames before the pong are skipped. One
  // that follows the pong shows that updates keep flowing after the browser's messages. The limit
  // of 200 rounds keeps a missing pong from hanging the test.
  for (int i = 0; i < 200 && !(pong && text_after); ++i) {
    if (!readable_within(fd, 20)) {
      // Sends only when the socket is quiet, so that there is a text frame to come after the pong.
      updates_.send(update_of(8));
      continue;
    }
    Frame f = read_frame(fd);
    ASSERT_NE(f.opcode, -1);
    if (f.opcode == 0xA) {
      EXPECT_EQ(f.payload, "hi");
      pong = true;
    } else if (f.opcode == 0x1 && pong) {
      text_after = true;
    }
  }
  EXPECT_TRUE(pong);
  EXPECT_TRUE(text_after);

  // The browser closes: the server answers with its close frame.
  send_all(fd, masked_frame(0x8, ""));
  Frame f;
  // Updates sent before the close was handled may still be on the wire, so text frames are passed
  // over until another kind arrives.
  do {
    f = read_frame(fd);
  } while (f.opcode == 0x1);
  EXPECT_EQ(f.opcode, 0x8);
  ::close(fd);
}

TEST_F(DashboardWebSocketTest, RefusalsAndTheServersEndReachTheClient) {
  // Sends one request and collects the reply until the server closes the connection. The requests
  // ask for "Connection: close", without which this read could wait on a connection kept open.
  auto exchange = [&](const std::string& request) {
    const int fd = connect_to(port_);
    send_all(fd, request);
    std::string reply;
    for (std::string chunk; !(chunk = read_exact(fd, 1)).empty();) reply += chunk;
    ::close(fd);
    return reply;
  };
  const std::string bare = exchange("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(bare.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bare;
  // The blank line is part of the expected ending, so the body must be this text and nothing more.
  // The request does have a Connection header, but its value is "close".
  EXPECT_TRUE(bare.ends_with("\r\n\r\nConnection header did not include 'upgrade'")) << bare;
  const std::string post = exchange("POST /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << post;
  // The reply ends at the blank line, so this 405 has an empty body, unlike the one
  // upgrade_refusal gives for HEAD.
  EXPECT_TRUE(post.ends_with("\r\n\r\n")) << post;

  // An open session ends with the server.
  const int fd = connect_to(port_);
  send_all(fd,
           "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // Reading the answer first makes sure that the connection has been upgraded before the server
  // goes away.
  EXPECT_TRUE(read_head(fd).starts_with("HTTP/1.1 101"));
  // Destroying the server has to end open sessions too; otherwise the read below would block.
  server_.reset();
  Frame f;
  do {
    f = read_frame(fd);
  } while (f.opcode == 0x1);
  // The connection simply ends: a close frame would give opcode 0x8 here, not -1.
  EXPECT_EQ(f.opcode, -1);
  ::close(fd);
}

}  // namespace
}  // namespace zelkor::scheduler::dashboard
