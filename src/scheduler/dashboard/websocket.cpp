/*
 * Runs the browser side of the live update, from the HTTP request to the end of the session.
 * ws_response either returns the refusal found by upgrade_refusal or a 101 answer carrying a
 * callback, which starts handle_websocket once the connection is switched. The session then does
 * two things at once: a spawned forward_updates sends, while handle_websocket itself reads, and
 * the end of the reading ends both.
 */
#include "scheduler/dashboard/websocket.hpp"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "core/base/utf8.hpp"
#include "core/observe/log.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/observability/query.hpp"

namespace zelkor::scheduler::dashboard {

namespace {

constexpr const char* kTarget = "zelkor_scheduler::dashboard";

}  // namespace

std::optional<http::HttpResponse> upgrade_refusal(const http::HttpRequest& request) {
  if (request.method != "GET") return http::text_response(405, "Request method must be `GET`");
  const auto connection = request.header("Connection");
  // Connection is a list, so "keep-alive, Upgrade" passes by substring, whereas the Upgrade header
  // below must be "websocket" as a whole, in any letter case.
  if (!connection || core::check_utf8(*connection) || observability::ascii_lower(*connection).find("upgrade") == std::string::npos) {
    return http::text_response(400, "Connection header did not include 'upgrade'");
  }
  const auto upgrade = request.header("Upgrade");
  if (!upgrade || observability::ascii_lower(*upgrade) != "websocket") {
    return http::text_response(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!request.header("Sec-WebSocket-Key")) return http::text_response(400, "`Sec-WebSocket-Key` header missing");
  // A missing header is an empty optional, which never equals "13", so it is refused here too.
  if (request.header("Sec-WebSocket-Version") != "13") {
    return http::text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  // The opening handshake needs HTTP/1.1.
  if (request.version < 11) {
    return http::text_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

http::HttpResponse ws_response(const http::HttpRequest& request, UpdateSender updates) {
  if (auto refused = upgrade_refusal(request)) return std::move(*refused);
  http::HttpResponse switching = http::empty_response(101);
  // The callback keeps its own sender and hands a copy to the session.
  switching.upgrade = [updates = std::move(updates)](std::shared_ptr<http::WebSocketConnection> connection) {
    return handle_websocket(std::move(connection), updates);
  };
  return switching;
}

runtime::Async<void> forward_updates(std::shared_ptr<http::WebSocketConnection> connection, UpdateReceiver updates) {
  for (;;) {
    auto item = co_await updates.recv();
    if (auto* update = std::get_if<std::shared_ptr<const DashboardUpdate>>(&item)) {
      auto text = dashboard_update_json(**update);
      if (!text) {
        ZLOG_ERROR(kTarget, "Failed to serialize dashboard update: {}", text.error().message);
        // Only this update is lost; the connection stays open for the next one.
        continue;
      }
      if (!co_await connection->send_text(std::move(*text))) break;
    } else if (auto* lagged = std::get_if<runtime::Lagged>(&item)) {
      ZLOG_DEBUG(kTarget, "Dashboard WebSocket lagged {} frames; resyncing", lagged->missed);
    } else {
      break;
    }
  }
  co_await connection->close();
}

runtime::Async<void> handle_websocket(std::shared_ptr<http::WebSocketConnection> connection, UpdateSender updates) {
  UpdateReceiver receiver = updates.subscribe();
  // A sender kept for the whole session would hold the channel open, and the forwarder could not
  // see it close.
  updates.reset();
  runtime::TaskSet forwarder(co_await boost::asio::this_coro::executor);
  forwarder.spawn(forward_updates(connection, std::move(receiver)));
  while (co_await connection->read_and_discard()) {
  }
  // Without this the forwarder would go on waiting for updates for a browser that has left.
  forwarder.abort_all();
  ZLOG_DEBUG(kTarget, "Dashboard WebSocket client disconnected");
}

}  // namespace zelkor::scheduler::dashboard
