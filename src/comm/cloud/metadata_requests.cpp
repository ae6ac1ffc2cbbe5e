/*
 * Builds the request texts for three metadata services by putting a path into one of three private
 * templates, which differ in their Host value and in the header each provider demands. AWS takes
 * two steps: the answer to aws_token_request is the token that the region and instance-type
 * requests must carry. Each text asks for Connection: close, because the reader takes the peer's
 * close as the end of the answer.
 */
#include "comm/cloud/metadata_requests.hpp"

#include <fmt/format.h>

namespace zelkor::comm::cloud {

namespace {

std::string aws_get(std::string_view path, std::string_view token) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nX-aws-ec2-metadata-token: {}\r\nConnection: close\r\n\r\n", path,
                     kAwsHost, token);
}

std::string gcp_get(std::string_view path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nMetadata-Flavor: Google\r\nConnection: close\r\n\r\n", path,
                     kGcpHost);
}

std::string azure_get(std::string_view path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nMetadata: true\r\nConnection: close\r\n\r\n", path, kAzureHost);
}

}  // namespace

// The token asked for lives 60 seconds, so both requests that carry it must follow within that
// time.
std::string aws_token_request() {
  return fmt::format(
      "PUT /latest/api/token HTTP/1.1\r\nHost: {}\r\nX-aws-ec2-metadata-token-ttl-seconds: 60\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n",
      kAwsHost);
}

std::string aws_region_request(std::string_view token) {
  return aws_get("/latest/meta-data/placement/region", token);
}

std::string aws_instance_type_request(std::string_view token) {
  return aws_get("/latest/meta-data/instance-type", token);
}

std::string gcp_zone_request() { return gcp_get("/computeMetadata/v1/instance/zone"); }

std::string gcp_machine_type_request() { return gcp_get("/computeMetadata/v1/instance/machine-type"); }

std::string azure_location_request() {
  // format=text asks for the bare value instead of JSON, so the body can serve as the region
  // without a parser.
  return azure_get("/metadata/instance/compute/location?api-version=2021-02-01&format=text");
}

std::string azure_vm_size_request() {
  return azure_get("/metadata/instance/compute/vmSize?api-version=2021-02-01&format=text");
}

}  // namespace zelkor::comm::cloud
