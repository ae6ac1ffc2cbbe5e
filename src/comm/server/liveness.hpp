#pragma once
// The inbound liveness counters: process-wide figures that the connection
// tasks update on the server's loop and that a stall report on another thread
// reads. Plain relaxed atomics; they are never reset.

#include <atomic>
#include <cstdint>
#include <string>

namespace zelkor::comm::server {

struct InboundLiveness {
  // Identified connections whose task still runs.
  std::atomic<std::uint64_t> active_connections{0};
  // Connection tasks that entered, and left, their reading loop.
  std::atomic<std::uint64_t> reader_tasks_started{0};
  std::atomic<std::uint64_t> reader_tasks_ended{0};
  // Batches received in reading loops and the messages in them.
  std::atomic<std::uint64_t> recv_calls{0};
  std::atomic<std::uint64_t> recv_msgs{0};
  // Batches passed on to chunking (two names for one count).
  std::atomic<std::uint64_t> reader_forwarded{0};
  std::atomic<std::uint64_t> handler_batches{0};
  // Chunks handed to the handler and the messages in them.
  std::atomic<std::uint64_t> handler_chunks{0};
  std::atomic<std::uint64_t> handler_msgs{0};
  // now_ns stamps; 0 means never.
  std::atomic<std::uint64_t> last_reader_recv_ns{0};
  std::atomic<std::uint64_t> last_reader_forward_ns{0};
  std::atomic<std::uint64_t> last_handler_start_ns{0};
  std::atomic<std::uint64_t> last_handler_finish_ns{0};
};

// The process's counters.
InboundLiveness& inbound_liveness() noexcept;

// One line (ending in a newline) of every counter, and of the age of every
// stamp in seconds with three decimals ("never" for an unset stamp).
std::string inbound_liveness_line();
std::string inbound_liveness_line(const InboundLiveness& counters, std::uint64_t now_ns);

}  // namespace zelkor::comm::server
