#pragma once
// Asking the cloud providers' instance-metadata services which provider,
// region and instance type this machine has. Every failure (no route, no
// answer in time, a non-200 status, an unreadable answer) only means "no
// answer"; nothing is reported or logged.

#include <chrono>
#include <optional>
#include <string>

#include "comm/cloud/cloud_info.hpp"
#include "comm/cloud/metadata_requests.hpp"
#include "runtime/async.hpp"

namespace zelkor::comm::cloud {

// Where the metadata service is asked, and how long one request may take.
struct MetadataEndpoint {
  std::string address{kMetadataAddress};  // "host:port"
  std::chrono::milliseconds request_timeout{100};
};

// Sends `request` over a new connection and reads to the peer's close, all
// within the endpoint's time-out: the trimmed body of a 200 answer, or nothing.
runtime::Async<std::optional<std::string>> http_request(MetadataEndpoint endpoint, std::string request);

runtime::Async<std::optional<CloudInfo>> detect_aws(MetadataEndpoint endpoint);
runtime::Async<std::optional<CloudInfo>> detect_gcp(MetadataEndpoint endpoint);
runtime::Async<std::optional<CloudInfo>> detect_azure(MetadataEndpoint endpoint);

// All three providers asked at once; the first answer in the order AWS, GCP,
// Azure once every probe has finished.
runtime::Async<std::optional<CloudInfo>> detect_cloud(MetadataEndpoint endpoint);

// The instance type a role at `own_address` reports: nothing without probing
// when that address is a loopback one.
runtime::Async<std::optional<std::string>> probe_instance_type(std::string own_address,
                                                               MetadataEndpoint endpoint = {});

}  // namespace zelkor::comm::cloud
