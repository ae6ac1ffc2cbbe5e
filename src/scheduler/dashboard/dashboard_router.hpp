#pragma once
// The dashboard's whole route table: its own routes, the metrics page at the
// root, the report routes under "/api", and the fallback for every other
// path. Every request first stamps the scheduler's last-activity cell.

#include <memory>
#include <optional>
#include <string_view>

#include "core/scheduler/shared_handles.hpp"
#include "scheduler/dashboard/producer.hpp"
#include "scheduler/http/router.hpp"

namespace zelkor::scheduler::dashboard {

// `updates`: the live updates the WebSocket sessions subscribe to.
http::Router build_router(UpdateSender updates, std::optional<http::Router> api, std::optional<http::Router> metrics,
                    std::shared_ptr<core::scheduler::SharedHandles> last_active);

http::HttpResponse health_response();

// Paths no route takes: a JSON 404 under "api", else the front-end files.
http::HttpResponse static_response(std::string_view path);

// Stores the current monotonic time in the last-activity cell.
void bump_last_active(core::scheduler::SharedHandles& cell);

}  // namespace zelkor::scheduler::dashboard
