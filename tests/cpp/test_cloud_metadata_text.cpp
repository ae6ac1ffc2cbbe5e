/*
 * Checks the plain text functions behind the metadata probes, with no network involved. Raw HTTP
 * responses go through body_of into response_body, while zone names, resource paths and addresses
 * are passed straight to their functions. Most tests walk a table of inputs and expected results,
 * where nullopt means that the input holds no usable value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "comm/cloud/metadata_text.hpp"

using namespace zelkor::comm::cloud;

namespace {

// Views the string's characters as bytes without copying them, so the response must outlive the
// call. The length comes from size(), not from a terminator.
std::optional<std::string> body_of(const std::string& response) {
  return response_body(std::as_bytes(std::span(response.data(), response.size())));
}

// An empty string and nullopt are different results here: a 200 with nothing after the head has
// the body "", a rejected response has none.
struct ResponseCase {
  const char* name;
  std::string response;
  std::optional<std::string> body;
};

TEST(CloudResponseBody, ReadsTheTrimmedBodyOfA200Only) {
  const std::vector<ResponseCase> cases = {
      {"ok, body trimmed", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n  m5.large\n", "m5.large"},
      {"ok, empty body", "HTTP/1.1 200 OK\r\n\r\n", ""},
      {"status line of four characters", " 200\r\n\r\nx", "x"},
      {"status line ends in LF only", "HTTP/1.1 200 OK\nX: y\r\n\r\nbody", "body"},
      {"body is not decoded further", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0",
       "3\r\nabc\r\n0"},
      {"only the first separator splits", "HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb", "a\r\n\r\nb"},
      {"404 with a body", "HTTP/1.1 404 Not Found\r\n\r\nm5.large", std::nullopt},
      {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", std::nullopt},
      {"200 only in a later header", "HTTP/1.1 401 Unauthorized\r\nX-Code: 200\r\n\r\nt", std::nullopt},
      {"no empty line after the head", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nabc", std::nullopt},
      {"empty head", "\r\n\r\nbody", std::nullopt},
      {"nothing at all", "", std::nullopt},
      {"not HTTP", "{\"region\": \"eu-west-1\"}", std::nullopt},
  };
  // The status must stand in the first line, so a 200 in a later header does not count, and a
  // missing empty line rejects even a 200.
  for (const auto& c : cases) {
    EXPECT_EQ(body_of(c.response), c.body) << c.name;
  }
}

TEST(CloudResponseBody, InvalidUtf8BecomesReplacementCharacters) {
  std::string response = "HTTP/1.1 200 OK\r\n\r\nab\xFF\xC0z";
  // Each of the two invalid bytes becomes its own three-byte U+FFFD, so five bytes of body grow to
  // nine.
  EXPECT_EQ(body_of(response), "ab\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(CloudResponseBody, AResponseOverTheSizeBoundYieldsNothing) {
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The bound covers head and body together: with a head of 19 bytes, kMaxResponseBytes - 19 bytes
  // of body still fit.
  std::string at_bound = head + std::string(kMaxResponseBytes - head.size(), 'a');
  EXPECT_EQ(body_of(at_bound)->size(), kMaxResponseBytes - head.size());
  // One byte more gives no body at all, not a shortened one.
  EXPECT_EQ(body_of(at_bound + "a"), std::nullopt);
}

// The region is the last path segment up to its last hyphen: us-central1-a gives us-central1. A
// segment without a hyphen, or with nothing before it, gives none.
TEST(CloudGcpText, ZoneToRegion) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"projects/123/zones/us-central1-a", "us-central1"},
      {"europe-west4-b", "europe-west4"},
      {"projects/123/zones/zone", std::nullopt},
      {"projects/123/zones/-a", std::nullopt},
      {"projects/123/zones/", std::nullopt},
      {"us-central1-a/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, region] : cases) EXPECT_EQ(gcp_zone_to_region(text), region) << text;
}

// Blanks around the last segment are dropped, and a tail that is then empty counts as missing.
TEST(CloudGcpText, PathTail) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"projects/123/machineTypes/n2-standard-8", "n2-standard-8"},
      {"projects/123/machineTypes/ e2-micro \n", "e2-micro"},
      {"n1-standard-1", "n1-standard-1"},
      {"projects/123/machineTypes/", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& [text, tail] : cases) EXPECT_EQ(gcp_path_tail(text), tail) << text;
}

TEST(CloudLoopback, TellsLoopbackHostsFromOthers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"inproc://x", true},
      {"localhost:8786", true},
      {"LOCALHOST:1", true},
      {"tcp://127.0.0.2:9000", true},
      {"tls://127.255.255.255:1", true},
      {"[::1]:8786", true},
      {"tcp://[::1]:8786", true},
      {"ws://localhost:80", true},
      {"10.0.0.5:8786", false},
      {"0.0.0.0:8786", false},
      {"::1", false},
      {"ws://localhost/x", false},
      {"tcp://128.0.0.1:1", false},
      {"tcp://127.0.0:1", false},
      {"tcp://127.0.0.256:1", false},
      {"tcp://127.0.0.1.5:1", false},
      {"localhostx:1", false},
      {"[::ffff:127.0.0.1]:1", false},
      {"", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(is_loopback(address), loopback) << address;
}

}  // namespace
