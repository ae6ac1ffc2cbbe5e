#pragma once
// A fake cloud instance-metadata service on 127.0.0.1 for the probes' tests:
// scripted answers by request path, silence, early closes and endless
// answers.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async_test_support.hpp"
#include "comm/cloud/probe.hpp"
#include "runtime/race.hpp"

namespace zelkor::test {

using comm::cloud::MetadataEndpoint;
using runtime::Async;
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;


inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How the fake metadata service treats a request, chosen by its path.
struct Reply {
  enum Kind { Answer, Silent, CloseAtOnce, Endless } kind = Answer;
  std::string response;
};

inline Reply ok(std::string body) { return {Reply::Answer, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body}; }
inline Reply status(int code) { return {Reply::Answer, "HTTP/1.1 " + std::to_string(code) + " Nope\r\n\r\nbody"}; }

// A metadata service on 127.0.0.1, port of the system's choosing. It serves
// one connection at a time and records every request it reads; a path
// without a script is answered 404.
struct FakeMetadataService {
  std::map<std::string, Reply> replies;
  std::vector<std::string> requests;
  unsigned short port = 0;
  std::unique_ptr<Tcp::acceptor> acceptor;

  MetadataEndpoint endpoint(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return {.address = "127.0.0.1:" + std::to_string(port), .request_timeout = timeout};
  }

  Async<void> bind() {
    acceptor = std::make_unique<Tcp::acceptor>(co_await asio::this_coro::executor,
                                               Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
  }

  Async<void> serve() {
    std::vector<Tcp::socket> held;  // silent connections stay open until the service stops
    for (;;) {
      auto [accept_error, socket] = co_await acceptor->async_accept(kTuple);
      if (accept_error) co_return;
      std::string request;
      auto [read_error, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", kTuple);
      if (read_error) continue;
      requests.push_back(request);
      std::string line = request.substr(0, request.find("\r\n"));
      std::string path = line.substr(line.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      auto found = replies.find(path);
      Reply reply = found != replies.end() ? found->second : status(404);
      switch (reply.kind) {
        case Reply::Answer:
          // A client that hung up early misses its answer; the service goes on.
          co_await asio::async_write(socket, asio::buffer(reply.response), kTuple);
          break;
        case Reply::Silent:
          held.push_back(std::move(socket));
          break;
        case Reply::CloseAtOnce:
          break;
        case Reply::Endless: {
          std::string chunk = "HTTP/1.1 200 OK\r\n\r\n" + std::string(8192, 'x');
          for (;;) {
            auto [e, w] = co_await asio::async_write(socket, asio::buffer(chunk), kTuple);
            if (e) break;
          }
          break;
        }
      }
    }
  }
};

// Runs `body` against a bound fake service that stops when the body ends.
template <class Body>
void with_service(FakeMetadataService& service, Body body) {
  test::run_bounded([](FakeMetadataService& s, Body b) -> Async<void> {
    co_await s.bind();
    std::vector<Async<void>> loops;
    loops.push_back(b(s));
    loops.push_back(s.serve());
    auto race = runtime::race(std::move(loops));
    co_await std::move(race);
    s.acceptor.reset();  // its loop ends with this body
  }(service, std::move(body)));
}

inline const std::string kRegionPath = "/latest/meta-data/placement/region";
inline const std::string kTokenPath = "/latest/api/token";
inline const std::string kAwsTypePath = "/latest/meta-data/instance-type";
inline const std::string kZonePath = "/computeMetadata/v1/instance/zone";
inline const std::string kMachineTypePath = "/computeMetadata/v1/instance/machine-type";
inline const std::string kLocationPath = "/metadata/instance/compute/location?api-version=2021-02-01&format=text";
inline const std::string kVmSizePath = "/metadata/instance/compute/vmSize?api-version=2021-02-01&format=text";

}  // namespace zelkor::test
