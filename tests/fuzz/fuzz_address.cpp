// Parses arbitrary text as the addresses a user or a peer hands over: a
// WebSocket address, a TCP "host:port", and the loopback test the cloud
// probe applies. Nothing may crash; a WebSocket address that parses has a
// host, a path starting with "/" and no dial hosts left in its query, and
// written back out it parses to the same address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "comm/cloud/metadata_text.hpp"
#include "comm/socket_address.hpp"
#include "comm/ws/address.hpp"

using namespace zelkor::comm;

namespace {

bool query_names_dial_hosts(std::string_view path) {
  const auto question = path.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = path.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    if (pair == ws::kDialHostKey || pair.starts_with(fmt::format("{}=", ws::kDialHostKey))) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

void check_ws(std::string_view text) {
  auto address = ws::parse_ws_address(text);
  if (!address) return;
  if (address->host.empty() || !address->path.starts_with('/') || query_names_dial_hosts(address->path)) {
    std::abort();
  }
  for (const auto& host : address->dial_hosts) {
    if (host.empty() || host.find(',') != std::string::npos) std::abort();
  }
  auto again = ws::parse_ws_address(
      fmt::format("{}://{}:{}{}", address->tls ? "wss" : "ws", address->host, address->port, address->path));
  if (!again || again->host != address->host || again->port != address->port || again->path != address->path ||
      again->tls != address->tls || !again->dial_hosts.empty()) {
    std::abort();
  }
}

void check_tcp(std::string_view text) {
  auto parts = split_socket_address(text);
  if (!parts) return;
  const auto& port = parts->second;
  if (port.empty() || port.size() > 5 || std::stoul(port) > 65535) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_ws(text);
  check_tcp(text);
  (void)cloud::is_loopback(text);
  return 0;
}
