#pragma once
// WebSocket addresses: "ws://host[:port][/path[?query]]" and "wss://…"; a
// text without a scheme is plain WebSocket. The query key
// kDialHostKey names hosts to open the TCP connection to instead of the
// address's host (for reaching a proxy by another name); it is taken out of
// the path that is asked for.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comm/comm_error.hpp"

namespace zelkor::comm::ws {

inline constexpr std::string_view kDialHostKey = "__zelkor_dial_host";

struct WsAddress {
  std::string host;  // as written; an IPv6 literal keeps its brackets
  std::uint16_t port = 80;
  std::string path;  // request target, starts with "/", query without dial hosts
  bool tls = false;
  std::vector<std::string> dial_hosts;

  friend bool operator==(const WsAddress&, const WsAddress&) = default;
};

CommResult<WsAddress> parse_ws_address(std::string_view text);

}  // namespace zelkor::comm::ws
