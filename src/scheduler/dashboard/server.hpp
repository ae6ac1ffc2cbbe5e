#pragma once
// The dashboard's HTTP/1.1 server, on a thread of its own with its own event
// loop. start binds, reports the bound address (or the bind error) and
// serves the router until the handle is dropped; dropping it closes the
// listener and every open connection at once and waits for the thread.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "core/base/error.hpp"
#include "core/observe/log_capture.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"
#include "scheduler/http/router.hpp"

namespace zelkor::scheduler::dashboard {

// Requests larger than these are refused (431 / 413) and the connection
// closed: the server faces the network.
inline constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::uint64_t kMaxBodyBytes = 64 * 1024;

struct DashboardServerSettings {
  // How long a request may take to arrive whole (header and body) once the
  // server waits for it, on a new connection or a kept-alive one; the
  // connection is closed when it has not.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(10);
  // The pause after a failed accept (out of descriptors, mostly), doubled
  // after each further one up to the maximum, reset by the next success.
  std::chrono::nanoseconds first_backoff = std::chrono::milliseconds(10);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(1);
  // The scheduler's log capture, installed on the server's thread so that
  // what the server logs reaches the scheduler's log buffer; none: not
  // captured.
  std::shared_ptr<const core::LogCaptureLayer> log_capture;
};

class DashboardServer {
 public:
  // `bind_address`: "IPv4:port" or "[IPv6]:port"; port 0 takes a free one.
  static runtime::Async<core::Result<std::unique_ptr<DashboardServer>>> start(
      std::string bind_address, std::shared_ptr<const http::Router> router, DashboardServerSettings settings = {});

  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // The bound address, "host:port" ("[host]:port" for IPv6).
  const std::string& address() const noexcept { return address_; }

 private:
  DashboardServer(std::string address, runtime::OneshotSender<std::monostate> stop, std::thread thread);

  std::string address_;
  runtime::OneshotSender<std::monostate> stop_;
  std::thread thread_;
};

}  // namespace zelkor::scheduler::dashboard
