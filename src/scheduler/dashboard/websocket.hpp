#pragma once
// The live-update WebSocket "/ws": the upgrade's checks, and the session
// that forwards every update of the broadcast channel to the browser as one
// JSON text frame. The browser's own messages are read and dropped; a
// session that falls more than the channel's capacity behind skips the
// oldest updates rather than holding anybody up.

#include <memory>
#include <optional>

#include "runtime/async.hpp"
#include "scheduler/http/message.hpp"
#include "scheduler/dashboard/producer.hpp"

namespace zelkor::scheduler::dashboard {

// The refusal of a request that is not a WebSocket upgrade the server can
// take, checks in a fixed order; nothing for a good one.
std::optional<http::HttpResponse> upgrade_refusal(const http::HttpRequest& request);

// The answer of GET "/ws": a refusal, or the switch to the session.
http::HttpResponse ws_response(const http::HttpRequest& request, UpdateSender updates);

// Sends each update as a text frame until the channel closes or a send
// fails, then sends a close frame.
runtime::Async<void> forward_updates(std::shared_ptr<http::WebSocketConnection> connection, UpdateReceiver updates);

// One browser's session: subscribed from now on, it forwards updates while
// it reads (and drops) what the browser sends, and ends when the browser's
// side does.
runtime::Async<void> handle_websocket(std::shared_ptr<http::WebSocketConnection> connection, UpdateSender updates);

}  // namespace zelkor::scheduler::dashboard
