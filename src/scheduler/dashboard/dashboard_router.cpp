/*
 * Assembles the dashboard's routes and answers the paths that none of them takes. build_router
 * registers the fixed routes, adds the optional metrics and report routers, then sets
 * static_response as the fallback and, given a cell, a hook that stamps the activity time. The
 * handlers compute their response at once and wrap it with ready.
 */
#include "scheduler/dashboard/dashboard_router.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "core/base/json_string.hpp"
#include "scheduler/dashboard/assets.hpp"
#include "scheduler/dashboard/websocket.hpp"
#include "scheduler/observability/json_text.hpp"
#include "scheduler/parts/state_time.hpp"

namespace zelkor::scheduler::dashboard {

http::HttpResponse health_response() { return http::json_response(200, R"({"status":"ok"})"); }

http::HttpResponse static_response(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Matches whole segments only: "api" and "api/x" get the JSON 404, while "apiary" goes on to the
  // front-end files.
  if (path == "api" || path.starts_with("api/")) {
    // The path as it came, percent escapes and all; escaped as a JSON text
    // so that no path can change the answer's structure, and bytes that are
    // no UTF-8 replaced so that the answer stays JSON.
    std::string body = R"({"error":"not found","path":)";
    // The loop above dropped every leading slash and one is put back, so "//api/x" is reported as
    // "/api/x".
    core::append_json_string_lossy(body, "/" + std::string(path));
    body += "}";
    return http::json_response(404, std::move(body));
  }
  return serve_asset(path);
}

void bump_last_active(core::scheduler::SharedHandles& cell) {
  // Read before locking, so that the mutex is held only for the store.
  const std::uint64_t now = time_now().mono_ns;
  std::lock_guard lock(cell.last_activity_mutex);
  cell.last_activity_ns = now;
}

http::Router build_router(UpdateSender updates, std::optional<http::Router> api, std::optional<http::Router> metrics,
                    std::shared_ptr<core::scheduler::SharedHandles> last_active) {
  http::Router router;
  router.add("/health", {"GET"}, [](http::RouteRequest) { return http::ready(health_response()); });
  router.add("/ws", {"GET"},
             [updates = std::move(updates)](http::RouteRequest r) { return http::ready(ws_response(r.request, updates)); });
  router.add("/", {"GET"}, [](http::RouteRequest) { return http::ready(serve_asset("index.html")); });
  if (metrics) router.merge(*metrics);
  // Without a report router, paths under "/api" reach the fallback and get its JSON 404.
  if (api) router.nest("/api", *api);
  router.set_fallback([](http::RouteRequest r) { return http::ready(static_response(r.path)); });
  if (last_active) router.set_on_request([cell = std::move(last_active)] { bump_last_active(*cell); });
  return router;
}

}  // namespace zelkor::scheduler::dashboard
