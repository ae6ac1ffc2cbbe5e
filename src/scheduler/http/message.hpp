#pragma once
// HTTP requests and answers as plain values, for the dashboard and the
// observability API alike, so that routes and handlers are written and tested
// without the HTTP library.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/async.hpp"

namespace zelkor::scheduler::http {

// "%XX" as its byte; anything else, "+" included, unchanged.
std::string percent_decode(std::string_view text);

struct HttpRequest {
  // "GET", "HEAD", "POST", ...
  std::string method;
  // The request target: path and optional "?" query.
  std::string target;
  // Header fields as received, names in the case the client wrote them.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned version = 11;

  // The value of the first field of that name (letter case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// An upgraded connection as the dashboard's WebSocket sessions use it. One
// read and one send (or close) may be under way at the same time.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Sends `text` as one text frame; false once the connection is gone.
  virtual runtime::Async<bool> send_text(std::string text) = 0;
  // Reads one message and drops it; false once the peer closed or the read
  // failed.
  virtual runtime::Async<bool> read_and_discard() = 0;
  // Sends a close frame without code or reason; the outcome is not reported.
  virtual runtime::Async<void> close() = 0;
};

// Runs on the connection once the server has switched it to WebSocket.
using WebSocketSession = std::function<runtime::Async<void>(std::shared_ptr<WebSocketConnection>)>;

struct HttpResponse {
  unsigned status = 200;
  // Empty: no Content-Type header.
  std::string content_type;
  std::string body;
  // Empty: no Allow header.
  std::string allow;
  // Bytes that live as long as the program (the embedded front end), sent
  // in place of `body` without a copy when not empty.
  std::string_view static_body{};
  // Set: answer the request by switching to WebSocket and run the session.
  WebSocketSession upgrade = {};

  std::string_view payload() const { return static_body.empty() ? std::string_view(body) : static_body; }
};

inline HttpResponse empty_response(unsigned status) { return HttpResponse{status, {}, {}, {}}; }
inline HttpResponse json_response(unsigned status, std::string body) {
  return HttpResponse{status, "application/json", std::move(body), {}};
}
inline HttpResponse text_response(unsigned status, std::string body) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
}

}  // namespace zelkor::scheduler::http
