/*
 * Small text checks around the WebSocket upgrade, for both ends: whether a request is an upgrade,
 * which path it asks for, the answer when that path is not served, and whether a Host value and
 * target can be sent.
 */
#include "comm/ws/handshake.hpp"

#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "core/base/shared_text.hpp"

namespace zelkor::comm::ws {

namespace http = boost::beast::http;

bool is_valid_upgrade(const http::request<http::empty_body>& request) {
  return boost::beast::websocket::is_upgrade(request) && request[http::field::sec_websocket_version] == "13" &&
         !request[http::field::sec_websocket_key].empty();
}

std::string request_path(std::string_view target) {
  // An absolute-form target ("http://host/p?q") asks for what follows its
  // authority.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  if (target.empty()) return "/";
  return std::string(target);
}

std::string not_served_response(std::string_view path) {
  return fmt::format("HTTP/1.1 404 Not Found\r\n\r\npath {} not served", path);
}

std::string check_request_parts(std::string_view host_header, std::string_view target) {
  auto bad_byte = [](std::string_view text) {
    // The bytes are read as unsigned: as signed values, those from 0x80 up could be negative and
    // fall under the 0x20 test. Space, CR and LF are refused because they would end the target or
    // the header line early.
    for (unsigned char c : text) {
      if (c <= 0x20 || c == 0x7f) return true;
    }
    return false;
  };
  if (bad_byte(target)) return "invalid request target " + core::quote_text(target);
  if (bad_byte(host_header)) return "invalid Host header value " + core::quote_text(host_header);
  return {};
}

}  // namespace zelkor::comm::ws
