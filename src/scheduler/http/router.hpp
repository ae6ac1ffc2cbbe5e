#pragma once
// The route table of the scheduler's HTTP server, shared by the dashboard and
// the observability API: paths with "{name}" segments, each for a set of
// methods (a GET route also answers HEAD), looked up in registration order. A
// path that a route knows, asked with another method, gets 405; a path no
// route knows goes to the fallback.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/async.hpp"
#include "scheduler/http/message.hpp"

namespace zelkor::scheduler::http {

struct RouteRequest {
  HttpRequest request;
  // The target's path (still percent-encoded) and query (without "?").
  std::string path;
  std::string query;
  // The "{name}" segments of the matched route, percent-decoded, in order.
  std::vector<std::string> params;
};

using Handler = std::function<runtime::Async<HttpResponse>(RouteRequest)>;

// A handler's answer that needs no waiting.
runtime::Async<HttpResponse> ready(HttpResponse response);

class Router {
 public:
  // `methods` in upper case; "GET" brings "HEAD" along.
  void add(std::string pattern, std::vector<std::string> methods, Handler handler);
  // Every route of `other`, at the same paths, after the routes held.
  void merge(const Router& other);
  // Every route of `other` under `prefix` ("/" itself becomes the prefix).
  void nest(std::string_view prefix, const Router& other);
  void set_fallback(Handler handler) { fallback_ = std::move(handler); }
  // Called first for every request, whatever answers it.
  void set_on_request(std::function<void()> hook) { on_request_ = std::move(hook); }

  runtime::Async<HttpResponse> route(HttpRequest request) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<std::string> methods;
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
  std::function<void()> on_request_;
};

}  // namespace zelkor::scheduler::http
