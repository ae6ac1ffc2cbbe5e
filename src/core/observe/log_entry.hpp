#pragma once
// A captured log record as it is kept in a LogBuffer and sent in messages.
// Fields are in wire order.

#include <cstdint>
#include <string>
#include <variant>

#include "core/observe/log.hpp"
#include "core/base/types.hpp"

namespace zelkor::core {

// Where a record was captured: the scheduler, or a worker with its address.
struct LogSourceScheduler {
  friend bool operator==(const LogSourceScheduler&, const LogSourceScheduler&) = default;
};
struct LogSourceWorker {
  WorkerAddress address;
  friend bool operator==(const LogSourceWorker&, const LogSourceWorker&) = default;
};
// Variant order is the wire tag: Scheduler = 0, Worker = 1.
using LogSource = std::variant<LogSourceScheduler, LogSourceWorker>;

struct LogEntry {
  std::uint64_t timestamp_ns = 0;  // wall clock, ns since the UNIX epoch
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string message;
  LogSource source;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

}  // namespace zelkor::core
