/*
 * Holds the route table and finds the handler for a request. Patterns are split into segments
 * once, when added; a request's path is split the same way and compared segment by segment with
 * the routes in order, and the first one that fits both path and method takes the request.
 * Parameters are decoded only after the split, so "a%2Fb" stays one segment and reaches the
 * handler as "a/b".
 */
#include "scheduler/http/router.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace zelkor::scheduler::http {

namespace {

// Gives -1 for anything but a hexadecimal digit, which percent_decode uses as its test.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The segments between slashes, after the leading one; "/" has one empty
// segment.
std::vector<std::string> split_path(std::string_view path) {
  // A trailing slash counts: "/a/" gives "a" and an empty segment, so it does not fit the pattern
  // "/a".
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The route's parameters when `segments` fit its pattern.
std::optional<std::vector<std::string>> match(const std::vector<std::string>& pattern,
                                              const std::vector<std::string>& segments) {
  if (pattern.size() != segments.size()) return std::nullopt;
  std::vector<std::string> params;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_param(pattern[i])) {
      // An empty segment never fills a parameter, so "/x/" does not fit "/x/{name}".
      if (segments[i].empty()) return std::nullopt;
      params.push_back(percent_decode(segments[i]));
    } else if (pattern[i] != segments[i]) {
      return std::nullopt;
    }
  }
  return params;
}

bool allows(const std::vector<std::string>& methods, std::string_view method) {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a "%4" at the end is copied as it stands. "%2F"
    // gives 2 * 16 + 15 = 47, the slash.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             // The cast matters: std::tolower is undefined for negative values, which a plain char
             // above 127 can have.
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& [field, value] : headers) {
    if (same(field, name)) return value;
  }
  return std::nullopt;
}

runtime::Async<HttpResponse> ready(HttpResponse response) { co_return response; }

void Router::add(std::string pattern, std::vector<std::string> methods, Handler handler) {
  if (allows(methods, "GET") && !allows(methods, "HEAD")) methods.emplace_back("HEAD");
  Route r;
  r.segments = split_path(pattern);
  r.pattern = std::move(pattern);
  r.methods = std::move(methods);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

void Router::merge(const Router& other) {
  for (const auto& r : other.routes_) add(r.pattern, r.methods, r.handler);
}

void Router::nest(std::string_view prefix, const Router& other) {
  for (const auto& r : other.routes_) {
    // With the prefix "/api", "/" becomes "/api" and "/x" becomes "/api/x". Going through add
    // splits the new pattern afresh.
    add(r.pattern == "/" ? std::string(prefix) : std::string(prefix) + r.pattern, r.methods, r.handler);
  }
}

runtime::Async<HttpResponse> Router::route(HttpRequest request) const {
  if (on_request_) on_request_();
  RouteRequest req;
  const std::size_t q = request.target.find('?');
  // Without a "?" q is npos, and substr takes the whole target. Path and query are copied before
  // the request is moved below.
  req.path = request.target.substr(0, q);
  if (q != std::string::npos) req.query = request.target.substr(q + 1);
  req.request = std::move(request);

  const std::vector<std::string> segments = split_path(req.path);
  bool path_known = false;
  for (const auto& r : routes_) {
    auto params = match(r.segments, segments);
    if (!params) continue;
    path_known = true;
    // The search goes on, as a later route may have the same path with this method.
    if (!allows(r.methods, req.request.method)) continue;
    req.params = std::move(*params);
    // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
    auto handling = r.handler(std::move(req));
    co_return co_await std::move(handling);
  }
  if (path_known) {
    // A known path is answered here and never reaches the fallback.
    HttpResponse refused = empty_response(405);
    refused.allow = "GET,HEAD";
    co_return refused;
  }
  if (fallback_) {
    auto handling = fallback_(std::move(req));
    co_return co_await std::move(handling);
  }
  co_return empty_response(404);
}

}  // namespace zelkor::scheduler::http
