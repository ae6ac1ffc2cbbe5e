#pragma once
// "host:port" as the TCP transports take it: "[v6]:port" for IPv6, the port
// a decimal number of at most 65535.

#include <string>
#include <string_view>
#include <utility>

#include "comm/comm_error.hpp"

namespace zelkor::comm {

// The host (an IPv6 literal without its brackets) and the port's digits.
CommResult<std::pair<std::string, std::string>> split_socket_address(std::string_view address);

}  // namespace zelkor::comm
