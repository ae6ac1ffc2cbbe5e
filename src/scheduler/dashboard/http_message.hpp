#pragma once
// The dashboard's HTTP requests and answers as plain values, so that routes
// and handlers are written and tested without the HTTP library.

#include <string>
#include <string_view>

namespace zelkor::scheduler::dashboard {

// "%XX" as its byte; anything else, "+" included, unchanged.
std::string percent_decode(std::string_view text);

struct HttpRequest {
  // "GET", "HEAD", "POST", ...
  std::string method;
  // The request target: path and optional "?" query.
  std::string target;
};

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

  std::string_view payload() const { return static_body.empty() ? std::string_view(body) : static_body; }
};

inline HttpResponse empty_response(unsigned status) { return HttpResponse{status, {}, {}, {}}; }
inline HttpResponse json_response(unsigned status, std::string body) {
  return HttpResponse{status, "application/json", std::move(body), {}};
}
inline HttpResponse text_response(unsigned status, std::string body) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
}

}  // namespace zelkor::scheduler::dashboard
