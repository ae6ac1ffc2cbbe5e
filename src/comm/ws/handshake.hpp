#pragma once
// The checks around the upgrade that are ours rather than the WebSocket
// layer's: which requests are upgrades at all, the path a request asks for,
// the answer for a path this listener does not serve, and the parts of a
// request we build ourselves.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

namespace zelkor::comm::ws {

// Whether a request meets what a WebSocket server demands of an upgrade
// (GET, HTTP/1.1 or later, Connection: upgrade, Upgrade: websocket, version
// 13, a key). Other requests are left to the WebSocket layer to refuse.
bool is_valid_upgrade(const boost::beast::http::request<boost::beast::http::empty_body>& request);

// The path of a request target without its query; "/" when it has none.
std::string request_path(std::string_view target);

// "HTTP/1.1 404 Not Found", no header lines, and the body
// "path <path> not served".
std::string not_served_response(std::string_view path);

// Empty when the Host value and request target can go on the request line
// and in a header as they are; otherwise what is wrong with them.
std::string check_request_parts(std::string_view host_header, std::string_view target);

}  // namespace zelkor::comm::ws
