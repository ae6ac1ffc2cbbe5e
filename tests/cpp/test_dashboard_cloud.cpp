// The dashboard's cloud detection against a fake metadata service: the
// answer lands in the cell with its log line, no answer leaves the cell
// alone, and a scheduler only this machine reaches is never probed.

#include <gtest/gtest.h>

#include "fake_metadata_service.hpp"
#include "log_capture.hpp"
#include "scheduler/dashboard/cloud_detection.hpp"

namespace zelkor::scheduler::dashboard {
namespace {

using namespace zelkor::test;

TEST(DashboardCloudDetectionTest, AGcpAnswerLandsInTheCellAndIsLogged) {
  core::LogCapture logs;
  FakeMetadataService service;
  // Only the zone is scripted: the region is the zone without its last dash part, so us-central1-a
  // gives us-central1, and the instance type stays nullopt.
  service.replies[kZonePath] = ok("projects/1/zones/us-central1-a");
  auto cell = std::make_shared<CloudCell>();
  // The lambda copies the shared pointer, so the detection writes into the same cell the test
  // reads afterwards.
  with_service(service, [cell](FakeMetadataService& s) -> Async<void> {
    auto detecting = detect_cloud_once(cell, s.endpoint(std::chrono::milliseconds(2000)));
    co_await std::move(detecting);
  });
  ASSERT_TRUE(cell->has_value());
  EXPECT_EQ(**cell, (comm::cloud::CloudInfo{"gcp", "us-central1", std::nullopt}));
  EXPECT_TRUE(logs.has(core::LogLevel::Info, "zelkor_scheduler", "Detected cloud: gcp (us-central1)"));
}

TEST(DashboardCloudDetectionTest, NoAnswerLeavesTheCellAlone) {
  core::LogCapture logs;
  // No reply is scripted, so detection must finish without a value and without logging anything
  // under this logger.
  FakeMetadataService service;
  auto cell = std::make_shared<CloudCell>();
  with_service(service, [cell](FakeMetadataService& s) -> Async<void> {
    auto detecting = detect_cloud_once(cell, s.endpoint(std::chrono::milliseconds(2000)));
    co_await std::move(detecting);
  });
  EXPECT_FALSE(cell->has_value());
  EXPECT_TRUE(logs.messages("zelkor_scheduler").empty());
}

TEST(DashboardCloudDetectionTest, LineAndWhoIsProbed) {
  // The instance type follows the region after a space; when it is nullopt the space goes too, as
  // the next case shows.
  EXPECT_EQ(detected_cloud_line({"aws", "eu-west-1", "m5.large"}), "Detected cloud: aws (eu-west-1) m5.large");
  EXPECT_EQ(detected_cloud_line({"azure", "westeurope", std::nullopt}), "Detected cloud: azure (westeurope)");
  // Loopback counts in each spelling: by name, IPv4 or bracketed IPv6, with or without a scheme,
  // and so does inproc.
  for (const char* local : {"inproc://scheduler-1", "127.0.0.1:8786", "tcp://localhost:1", "[::1]:8786"}) {
    EXPECT_FALSE(should_detect_cloud(local)) << local;
  }
  EXPECT_TRUE(should_detect_cloud("10.0.0.5:8786"));
  // The wildcard address listens on every interface, so other machines may reach it and it is
  // probed.
  EXPECT_TRUE(should_detect_cloud("0.0.0.0:8786"));
}

}  // namespace
}  // namespace zelkor::scheduler::dashboard
