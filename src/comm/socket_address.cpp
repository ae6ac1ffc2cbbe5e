/*
 * Splits an address at its last colon, checks both halves and returns them as copies.
 */
#include "comm/socket_address.hpp"

namespace zelkor::comm {

CommResult<std::pair<std::string, std::string>> split_socket_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return comm_fail(CommError::io("invalid socket address"));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  // "[::1]:80" gives "::1" and "80"; without brackets "::1:80" is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return comm_fail(CommError::io("invalid socket address"));
  }
  // The length and digit checks come first, so std::stoul cannot throw; "65536" fails the range
  // check.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos || std::stoul(std::string(port)) > 65535) {
    return comm_fail(CommError::io("invalid port value"));
  }
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace zelkor::comm
