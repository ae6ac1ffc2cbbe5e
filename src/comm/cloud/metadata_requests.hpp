#pragma once
// The exact request texts of the three providers' metadata services. Each is
// sent as it stands over a connection of its own; none has a body.

#include <string>
#include <string_view>

namespace zelkor::comm::cloud {

// The link-local address every provider serves its metadata on.
inline constexpr std::string_view kMetadataAddress = "169.254.169.254:80";
inline constexpr std::string_view kAwsHost = "169.254.169.254";
inline constexpr std::string_view kGcpHost = "metadata.google.internal";
inline constexpr std::string_view kAzureHost = "169.254.169.254";

std::string aws_token_request();
std::string aws_region_request(std::string_view token);
std::string aws_instance_type_request(std::string_view token);
std::string gcp_zone_request();
std::string gcp_machine_type_request();
std::string azure_location_request();
std::string azure_vm_size_request();

}  // namespace zelkor::comm::cloud
