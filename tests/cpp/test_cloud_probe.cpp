/*
 * Runs the HTTP request and the cloud probes as coroutines, mostly against a fake metadata
 * service, and checks both what they return and what they send. A test fills the service's replies
 * by path, hands a coroutine to with_service, and afterwards reads the results that the coroutine
 * stored through captured references. The service also records the requests in order of arrival,
 * so the tests can compare their exact text and sequence.
 */
#include <gtest/gtest.h>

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
#include "fake_metadata_service.hpp"

using namespace zelkor;
using namespace zelkor::comm::cloud;
using runtime::Async;
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

using namespace zelkor::test;

TEST(CloudHttpRequest, OnlyAComplete200AnswerYieldsItsBody) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> body;
    // The long default suits cases that the reply itself ends; a case about the time-out or the
    // size bound sets its own.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
  };
  const std::vector<Case> cases = {
      {"200 with padded body", ok("  m5.large\n"), "m5.large"},
      {"404 with a body", status(404), std::nullopt},
      {"no empty line after the head", {Reply::Answer, "HTTP/1.1 200 OK\r\nX: y\r\nm5"}, std::nullopt},
      {"closed without an answer", {Reply::CloseAtOnce, ""}, std::nullopt},
      // Only the time-out can end this one, so its length needs no luck.
      {"accepts but never answers", {Reply::Silent, ""}, std::nullopt, std::chrono::milliseconds(100)},
      // Only the size bound can end this one: its time-out outlasts the
      // test's own deadline.
      {"answer that never ends", {Reply::Endless, ""}, std::nullopt, std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    // A fresh service per case keeps the recorded requests of one case out of the next one's
    // count.
    FakeMetadataService service;
    service.replies["/x"] = c.reply;
    // Starts with a value that no case expects, so a coroutine that never stores its result cannot
    // pass for one that found nothing.
    std::optional<std::string> got = "unset";
    with_service(service, [&](FakeMetadataService& s) -> Async<void> {
      auto op = http_request(s.endpoint(c.timeout), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
      got = co_await std::move(op);
    });
    EXPECT_EQ(got, c.body) << c.name;
    // Exactly one request also means that a failed answer is not retried. The check must stop the
    // test, since the next line reads element 0.
    ASSERT_EQ(service.requests.size(), 1u) << c.name;
    EXPECT_EQ(service.requests[0], "GET /x HTTP/1.1\r\nHost: h\r\n\r\n") << c.name;
  }
}

TEST(CloudHttpRequest, NobodyListeningOrAnUnusableAddressYieldsNothing) {
  unsigned short closed_port = 0;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
    // which leaves a port number on which it no longer listens.
    asio::io_context io;
    Tcp::acceptor a(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  for (std::string address : {"127.0.0.1:" + std::to_string(closed_port), std::string("no-port-here")}) {
    std::optional<std::string> got = "unset";
    // The lambda captures nothing: its address is copied into the coroutine's frame, and the
    // result goes out through a reference to got, which outlives the run.
    test::run_bounded([](std::string a, std::optional<std::string>& out) -> Async<void> {
      auto op = http_request({.address = a, .request_timeout = std::chrono::seconds(10)}, "GET / HTTP/1.1\r\n\r\n");
      out = co_await std::move(op);
    }(address, got));
    EXPECT_EQ(got, std::nullopt) << address;
  }
}

TEST(CloudProbes, AwsSendsTheTokenWithEachRequest) {
  FakeMetadataService service;
  // The trailing newline must be trimmed before the token goes into a header, where it would break
  // the line; the expected requests carry plain tok-123.
  service.replies[kTokenPath] = ok("tok-123\n");
  service.replies[kRegionPath] = ok("eu-west-1");
  service.replies[kAwsTypePath] = ok("m5.large");
  std::optional<CloudInfo> got;
  with_service(service, [&](FakeMetadataService& s) -> Async<void> {
    auto op = detect_aws(s.endpoint());
    got = co_await std::move(op);
  });
  EXPECT_EQ(got, (CloudInfo{"aws", "eu-west-1", "m5.large"}));
  // The token request has to come first because both GETs carry its answer. Comparing whole
  // strings also pins the order of headers and the empty line that ends each request.
  const std::vector<std::string> expected = {
      "PUT /latest/api/token HTTP/1.1\r\nHost: 169.254.169.254\r\nX-aws-ec2-metadata-token-ttl-seconds: 60\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n",
      "GET /latest/meta-data/placement/region HTTP/1.1\r\nHost: 169.254.169.254\r\n"
      "X-aws-ec2-metadata-token: tok-123\r\nConnection: close\r\n\r\n",
      "GET /latest/meta-data/instance-type HTTP/1.1\r\nHost: 169.254.169.254\r\n"
      "X-aws-ec2-metadata-token: tok-123\r\nConnection: close\r\n\r\n",
  };
  EXPECT_EQ(service.requests, expected);
}

TEST(CloudProbes, AnEmptyAwsTokenStillAsksForTheRegion) {
  FakeMetadataService service;
  // A 200 with an empty body is still an answer, so the probe goes on with an empty token instead
  // of giving up.
  service.replies[kTokenPath] = ok("");
  service.replies[kRegionPath] = ok("us-east-2");
  std::optional<CloudInfo> got;
  with_service(service, [&](FakeMetadataService& s) -> Async<void> {
    auto op = detect_aws(s.endpoint());
    got = co_await std::move(op);
  });
  // No reply is set for the instance type. The region alone is enough for a result, and the type
  // stays nullopt.
  EXPECT_EQ(got, (CloudInfo{"aws", "us-east-2", std::nullopt}));
  // Guards the access to requests[1], which is the region request because the token request
  // precedes it.
  ASSERT_GE(service.requests.size(), 2u);
  EXPECT_NE(service.requests[1].find("\r\nX-aws-ec2-metadata-token: \r\n"), std::string::npos);
}

TEST(CloudProbes, GcpAndAzureRequestsAndAnswers) {
  FakeMetadataService service;
  service.replies[kZonePath] = ok("projects/123/zones/us-central1-a");
  service.replies[kMachineTypePath] = ok("projects/123/machineTypes/n2-standard-8\n");
  service.replies[kLocationPath] = ok("westeurope\n");
  service.replies[kVmSizePath] = ok("Standard_D2s_v3");
  std::optional<CloudInfo> gcp, azure;
  // Both probes run one after the other in a single coroutine, so the two GCP requests are
  // recorded before the two Azure ones.
  with_service(service, [&](FakeMetadataService& s) -> Async<void> {
    auto g = detect_gcp(s.endpoint());
    gcp = co_await std::move(g);
    auto a = detect_azure(s.endpoint());
    azure = co_await std::move(a);
  });
  EXPECT_EQ(gcp, (CloudInfo{"gcp", "us-central1", "n2-standard-8"}));
  EXPECT_EQ(azure, (CloudInfo{"azure", "westeurope", "Standard_D2s_v3"}));
  const std::vector<std::string> expected = {
      "GET /computeMetadata/v1/instance/zone HTTP/1.1\r\nHost: metadata.google.internal\r\n"
      "Metadata-Flavor: Google\r\nConnection: close\r\n\r\n",
      "GET /computeMetadata/v1/instance/machine-type HTTP/1.1\r\nHost: metadata.google.internal\r\n"
      "Metadata-Flavor: Google\r\nConnection: close\r\n\r\n",
      "GET /metadata/instance/compute/location?api-version=2021-02-01&format=text HTTP/1.1\r\n"
      "Host: 169.254.169.254\r\nMetadata: true\r\nConnection: close\r\n\r\n",
      "GET /metadata/instance/compute/vmSize?api-version=2021-02-01&format=text HTTP/1.1\r\n"
      "Host: 169.254.169.254\r\nMetadata: true\r\nConnection: close\r\n\r\n",
  };
  EXPECT_EQ(service.requests, expected);
}

// A provider wins as soon as it yields a region, whatever the later ones would answer. A missing
// instance type does not pass the turn on, but a blank region does, and so does a zone such as
// "zone" that has no region in it.
TEST(CloudProbes, DetectCloudPrefersAwsThenGcpThenAzure) {
  struct Case {
    const char* name;
    std::map<std::string, Reply> replies;
    std::optional<CloudInfo> expected;
  };
  const Reply zone = ok("projects/1/zones/europe-west4-b");
  const std::vector<Case> cases = {
      {"aws without instance type still wins",
       {{kTokenPath, ok("t")}, {kRegionPath, ok("eu-west-1")}, {kZonePath, zone},
        {kMachineTypePath, ok("projects/1/machineTypes/e2-micro")}, {kLocationPath, ok("westeurope")},
        {kVmSizePath, ok("B1s")}},
       CloudInfo{"aws", "eu-west-1", std::nullopt}},
      {"aws empty region: gcp",
       {{kTokenPath, ok("t")}, {kRegionPath, ok("  ")}, {kZonePath, zone}, {kLocationPath, ok("westeurope")}},
       CloudInfo{"gcp", "europe-west4", std::nullopt}},
      {"gcp zone without a region: azure",
       {{kZonePath, ok("projects/1/zones/zone")}, {kLocationPath, ok("westeurope")}, {kVmSizePath, status(500)}},
       CloudInfo{"azure", "westeurope", std::nullopt}},
      {"nobody answers", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeMetadataService service;
    service.replies = c.replies;
    // The placeholder differs from every expected value, above all from the nullopt expected when
    // nobody answers.
    std::optional<CloudInfo> got = CloudInfo{"unset", "unset", std::nullopt};
    with_service(service, [&](FakeMetadataService& s) -> Async<void> {
      auto op = detect_cloud(s.endpoint());
      got = co_await std::move(op);
    });
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The role's address only decides whether to probe at all; the requests themselves go to the given
// endpoint. The service could answer both calls, so the missing result of the first comes from its
// loopback address.
TEST(CloudProbes, ALoopbackRoleAddressIsNeverProbed) {
  FakeMetadataService service;
  service.replies[kTokenPath] = ok("t");
  service.replies[kRegionPath] = ok("eu-west-1");
  service.replies[kAwsTypePath] = ok("c5.xlarge");
  // Only loopback needs a placeholder, because nullopt is its expected result; remote starts empty
  // and must receive a value.
  std::optional<std::string> loopback = "unset", remote;
  with_service(service, [&](FakeMetadataService& s) -> Async<void> {
    auto skipped = probe_instance_type("tcp://127.0.0.1:4000", s.endpoint());
    loopback = co_await std::move(skipped);
    auto probed = probe_instance_type("tcp://10.0.0.5:4000", s.endpoint());
    remote = co_await std::move(probed);
  });
  EXPECT_EQ(loopback, std::nullopt);
  EXPECT_EQ(remote, "c5.xlarge");
  // Only the second call reached the service: AWS's three requests, GCP's
  // and Azure's first.
  EXPECT_EQ(service.requests.size(), 5u);
}

}  // namespace
