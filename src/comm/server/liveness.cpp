/*
 * Holds the process-wide inbound counters and renders them as text. The inbound_liveness_line
 * without arguments hands the shared counters and the current time to the other overload, which
 * depends only on its parameters. Each figure is loaded separately, so a line made during updates
 * can mix slightly different moments.
 */
#include "comm/server/liveness.hpp"

#include <fmt/format.h>

#include "core/base/clock.hpp"

namespace zelkor::comm::server {

namespace {

std::uint64_t get(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); }

std::string age(const std::atomic<std::uint64_t>& stamp, std::uint64_t now_ns) {
  const std::uint64_t at = get(stamp);
  if (at == 0) return "never";
  // Another thread may store a stamp after now_ns was taken; the unsigned difference would then
  // wrap, so the age becomes 0. An elapsed 1500000000 prints as 1.500s.
  const std::uint64_t elapsed = now_ns > at ? now_ns - at : 0;
  return fmt::format("{:.3f}s", static_cast<double>(elapsed) / 1e9);
}

}  // namespace

InboundLiveness& inbound_liveness() noexcept {
  static InboundLiveness counters;
  return counters;
}

std::string inbound_liveness_line() { return inbound_liveness_line(inbound_liveness(), core::now_ns()); }

std::string inbound_liveness_line(const InboundLiveness& c, std::uint64_t now_ns) {
  return fmt::format(
      "scheduler_inbound: active_connections={} reader_tasks_started={} reader_tasks_ended={} "
      "recv_calls={} recv_msgs={} reader_forwarded={} reader_tx_full=0 reader_tx_wait_ms=0 "
      "handler_batches={} handler_chunks={} handler_msgs={} last_reader_recv_age={} "
      "last_reader_forward_age={} last_handler_start_age={} last_handler_finish_age={}\n",
      get(c.active_connections), get(c.reader_tasks_started), get(c.reader_tasks_ended), get(c.recv_calls),
      get(c.recv_msgs), get(c.reader_forwarded), get(c.handler_batches), get(c.handler_chunks),
      get(c.handler_msgs), age(c.last_reader_recv_ns, now_ns), age(c.last_reader_forward_ns, now_ns),
      age(c.last_handler_start_ns, now_ns), age(c.last_handler_finish_ns, now_ns));
}

}  // namespace zelkor::comm::server
