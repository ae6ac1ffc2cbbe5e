#pragma once
// The pure side of the instance-metadata probes: reading an HTTP response,
// the GCP text helpers and the loopback test. Nothing here touches a socket.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelkor::comm::cloud {

// A whole response larger than this is not a metadata answer; reading stops
// there and the request yields nothing.
inline constexpr std::size_t kMaxResponseBytes = 64 * 1024;

// The trimmed body of a complete response (as read up to the peer's close)
// whose status line holds " 200"; nothing for anything else, including a
// response over kMaxResponseBytes.
std::optional<std::string> response_body(std::span<const std::byte> response);

// "projects/1/zones/us-central1-a" -> "us-central1".
std::optional<std::string> gcp_zone_to_region(std::string_view text);
// "projects/1/machineTypes/n2-standard-8" -> "n2-standard-8".
std::optional<std::string> gcp_path_tail(std::string_view text);

// True when the address (with or without scheme) names this machine through
// a loopback host, so probing the metadata services is pointless.
bool is_loopback(std::string_view address);

}  // namespace zelkor::comm::cloud
