// The dashboard server over real loopback connections: the report routes
// answered by an executor on a thread of its own (standing in for the
// scheduler thread), oversized and malformed requests refused, and the
// server gone once its handle is.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "core/scheduler/state.hpp"
#include "loopback_socket.hpp"
#include "runtime/event_loop.hpp"
#include "scheduler/dashboard/asset_table.hpp"
#include "scheduler/dashboard/assets.hpp"
#include "scheduler/dashboard/dashboard_router.hpp"
#include "scheduler/dashboard/server.hpp"
#include "scheduler/observability/executor.hpp"
#include "scheduler/observability/routes.hpp"

namespace zelkor::scheduler::dashboard {
namespace {

namespace obs = observability;

using test::connect_to;
using test::send_all;

// Sends the raw request and reads until the server closes.
std::string send_request(std::uint16_t port, const std::string& request) {
  // A failed connection gives an empty reply, which then fails the caller's check of the status
  // line.
  const int fd = connect_to(port);
  if (fd < 0) return "";
  send_all(fd, request);
  std::string reply;
  char buf[4096];
  // The loop ends when the peer closes or recv fails. A request therefore has to carry
  // "Connection: close" or be one the server hangs up on after answering.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

std::string get(std::uint16_t port, const std::string& method, const std::string& target) {
  return send_request(port, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// Without a line break find gives npos and the whole reply is returned, so a broken reply shows up
// in full in the failure message.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string body_of(const std::string& reply) {
  // The body starts after the blank line, four characters on. A reply without one also gives "",
  // so a check for an empty body means something only next to a check of the status or headers.
  const std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

class DashboardServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = obs::request_channel();
    auto versions = std::make_shared<const obs::Versions>(obs::Versions{{"zelkor", "9.9"}});
    auto api = std::make_shared<const obs::ObservabilityState>(obs::ObservabilityState{tx, versions});
    auto metrics = std::make_shared<const obs::ObservabilityState>(
        obs::ObservabilityState{tx, std::make_shared<const obs::Versions>()});
    // The two states hold their own copies of the sender; with this one dropped, they are the only
    // way into the channel.
    tx.reset();
    // The executor's thread ends once the server, holding every sender, is gone.
    executor_ = std::thread([rx = std::move(rx)]() mutable {
      // The scheduler state is created on the executor's thread and never leaves it, so it needs
      // no lock; requests and answers cross over through the channel.
      auto state = std::make_shared<core::scheduler::SchedulerState>(
          core::scheduler::SchedulerSettings{}, core::scheduler::SchedulerTuning{}, core::scheduler::Time{});
      runtime::EventLoop loop;
      // Returns once the channel has no sender left, which lets the thread end and be joined.
      loop.block_on(obs::run_executor(std::move(rx), obs::ExecutorContext{state, nullptr, nullptr, nullptr, nullptr}));
    });
    // Both states are moved into the router, so SetUp keeps no sender that could outlast the
    // server.
    auto router = std::make_shared<const http::Router>(
        build_router(runtime::broadcast<DashboardUpdate>(kUpdateChannelCapacity), obs::router(std::move(api)),
                     obs::metrics_router(std::move(metrics)), nullptr));
    // This loop only carries the start and is gone when SetUp returns, while the server goes on
    // answering without it.
    runtime::EventLoop loop;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    auto started = loop.block_on(DashboardServer::start("127.0.0.1:0", std::move(router)));
    // If this fails the test body is skipped but TearDown still runs, with server_ empty.
    ASSERT_TRUE(started.has_value()) << started.error().message;
    server_ = std::move(*started);
    port_ = static_cast<std::uint16_t>(std::stoi(server_->address().substr(server_->address().rfind(':') + 1)));
  }
  void TearDown() override {
    // The server has to go first, since it holds the senders whose end stops the executor. Joining
    // before that would wait forever, and destroying a thread that was not joined would terminate
    // the program.
    server_.reset();
    if (executor_.joinable()) executor_.join();
  }

  std::thread executor_;
  std::unique_ptr<DashboardServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(DashboardServerTest, ServesReportsOverHttp) {
  EXPECT_TRUE(server_->address().starts_with("127.0.0.1:")) << server_->address();
  EXPECT_NE(port_, 0);

  const std::string cluster = get(port_, "GET", "/api/cluster");
  EXPECT_EQ(status_line(cluster), "HTTP/1.1 200 OK");
  EXPECT_NE(cluster.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(body_of(cluster).starts_with(R"({"timestamp_ms":)")) << cluster;
  EXPECT_NE(body_of(cluster).find(R"("zelkor_version":"9.9")"), std::string::npos);

  const std::string metrics = get(port_, "GET", "/metrics");
  EXPECT_EQ(status_line(metrics), "HTTP/1.1 200 OK");
  EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos);
  EXPECT_TRUE(body_of(metrics).starts_with("# HELP dask_scheduler_clients Number of clients connected\n"));

  // HEAD runs the report and answers its headers without a body.
  const std::string head = get(port_, "HEAD", "/api/cluster");
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(head), "");
  EXPECT_NE(head.find("Content-Length: "), std::string::npos);

  // The path exists but takes no POST, hence 405; the path below matches no route and gets the
  // JSON 404.
  EXPECT_EQ(status_line(get(port_, "POST", "/api/cluster")), "HTTP/1.1 405 Method Not Allowed");
  const std::string unknown = get(port_, "GET", "/api/unknown");
  EXPECT_EQ(status_line(unknown), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(body_of(unknown), R"({"error":"not found","path":"/api/unknown"})");
}

TEST_F(DashboardServerTest, TaskReportsOverHttp) {
  const std::string tasks = get(port_, "GET", "/api/tasks?state=memory");
  EXPECT_EQ(status_line(tasks), "HTTP/1.1 200 OK");
  // The scheduler state has no tasks, so the filter is accepted and simply matches none.
  EXPECT_NE(body_of(tasks).find(R"("tasks":[],"total_matching":0})"), std::string::npos) << tasks;
  // The escaped slash belongs to the key, which is "no/such". An unknown task is a 404 with an
  // empty body, unlike the JSON body of an unknown route.
  const std::string unknown = get(port_, "GET", "/api/task/no%2Fsuch");
  EXPECT_EQ(status_line(unknown), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(body_of(unknown), "");
  EXPECT_EQ(status_line(get(port_, "GET", "/api/events?limit=x")), "HTTP/1.1 400 Bad Request");
  // A story about an unknown key is still a report: 200 with no events, and the key is given back
  // decoded.
  const std::string story = get(port_, "GET", "/api/story/no%2Fsuch");
  EXPECT_EQ(status_line(story), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(story).find(R"("key":"no/such","events":[])"), std::string::npos) << story;
}

// The embedded files go out straight from the table: whole, with their
// length, and HEAD with the length but no bytes.
TEST_F(DashboardServerTest, ServesTheEmbeddedFilesWhole) {
  const std::string page(Assets::get("index.html")->bytes);
  const std::string root = get(port_, "GET", "/");
  EXPECT_EQ(status_line(root), "HTTP/1.1 200 OK");
  EXPECT_NE(root.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_EQ(body_of(root), page);
  EXPECT_EQ(body_of(get(port_, "GET", "/some/client/path")), page);
  EXPECT_EQ(status_line(get(port_, "GET", "/assets/no-such-file.js")), "HTTP/1.1 404 Not Found");

  // The largest file is the one most likely to be cut short if a send were incomplete. The page
  // was just read from this table, so the table is not empty and the pointer is set by the loop.
  const AssetEntry* largest = nullptr;
  for (const auto& entry : embedded_asset_table()) {
    if (!largest || entry.bytes.size() > largest->bytes.size()) largest = &entry;
  }
  const std::string target = "/" + std::string(largest->path);
  EXPECT_EQ(body_of(get(port_, "GET", target)), largest->bytes) << target;
  const std::string head = get(port_, "HEAD", target);
  // The line end is part of the search, so a length of 123 would not be satisfied by a header
  // saying 1234.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(largest->bytes.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(body_of(head), "");
}

TEST_F(DashboardServerTest, KeepsAConnectionForSeveralRequests) {
  // Both requests go out in one piece. The first has no Connection header, which in HTTP/1.1 keeps
  // the connection open; the second closes it and so ends the reading.
  const std::string two = send_request(port_,
                                   "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /api/versions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find(R"({"status":"ok"})"), std::string::npos) << two;
  EXPECT_NE(two.find(R"({"versions":{"zelkor":"9.9"}})"), std::string::npos) << two;
}

TEST_F(DashboardServerTest, RefusesOversizedAndMalformedRequests) {
  // The filler alone is as long as the limit, so the request line and the other fields push the
  // header past it.
  const std::string big_header =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n";
  EXPECT_EQ(status_line(send_request(port_, big_header)), "HTTP/1.1 431 Request Header Fields Too Large");
  // One byte over the limit, with a Content-Length that matches the bytes sent, so size is the
  // only thing wrong with the body.
  const std::string big_body = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n" + std::string(kMaxBodyBytes + 1, 'b');
  EXPECT_EQ(status_line(send_request(port_, big_body)), "HTTP/1.1 413 Payload Too Large");
  // None of these three requests asks for the connection to be closed, so the refusal itself has
  // to end it for send_request to return.
  EXPECT_EQ(status_line(send_request(port_, "NOT HTTP AT ALL\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  // The server goes on serving.
  EXPECT_EQ(status_line(get(port_, "GET", "/health")), "HTTP/1.1 200 OK");
}

TEST_F(DashboardServerTest, DroppingTheHandleStopsTheServer) {
  const std::uint16_t port = port_;
  // The connection attempt follows at once, so the port must be closed by the time the destructor
  // returns. TearDown's second reset then finds an empty pointer and does nothing.
  server_.reset();
  EXPECT_EQ(connect_to(port), -1);
}

TEST(DashboardServerStartTest, BusyPortAndBadAddressAreErrors) {
  runtime::EventLoop loop;
  auto first = loop.block_on(DashboardServer::start("127.0.0.1:0", std::make_shared<const http::Router>()));
  ASSERT_TRUE(first.has_value());
  // The address carries the port the first server really got, and that server is still alive here,
  // so the bind must fail. The error comes back as a value whose message names the cause.
  auto second = loop.block_on(DashboardServer::start((*first)->address(), std::make_shared<const http::Router>()));
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("in use"), std::string::npos) << second.error().message;
  // A host name instead of a numeric address is likewise answered with an error value, not an
  // exception.
  auto bad = loop.block_on(DashboardServer::start("localhost:80", std::make_shared<const http::Router>()));
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace zelkor::scheduler::dashboard
