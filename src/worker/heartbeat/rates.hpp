#pragma once
// Per-second rates from cumulative counters sampled once per heartbeat. A
// counter that went down (reset, or an interface or disk gone) counts as no
// change, and every rate is 0 when no time passed.

#include <chrono>
#include <cstdint>

namespace zelkor::worker::heartbeat {

// (now - before) / dt_seconds, with the difference floored at 0.
double rate(std::uint64_t now, std::uint64_t before, double dt_seconds) noexcept;

// What the interfaces moved beyond what this process's framed connections
// moved, per second; both differences and the remainder floored at 0.
double external_rate(std::uint64_t interface_now, std::uint64_t interface_before, std::uint64_t framed_now,
                     std::uint64_t framed_before, double dt_seconds) noexcept;

// Interpreter-lock waiting as a percentage of the executor threads' time:
// waited ns / (elapsed ns x nthreads) x 100; 0 without elapsed time or
// threads.
double gil_wait_pct(std::uint64_t waited_now, std::uint64_t waited_before, std::uint64_t elapsed_ns,
                    std::uint64_t nthreads) noexcept;

// Totals read outside the worker state: the machine's interfaces and disks,
// the process's framed connections and its interpreter-lock wait.
struct SystemTotals {
  std::uint64_t net_sent = 0;
  std::uint64_t net_received = 0;
  std::uint64_t disk_written = 0;
  std::uint64_t disk_read = 0;
  std::uint64_t framed_written = 0;
  std::uint64_t framed_read = 0;
  std::uint64_t gil_wait_ns = 0;
};

struct SystemRates {
  double send = 0, recv = 0;
  double external_send = 0, external_recv = 0;
  double device_write = 0, device_read = 0;
  double gil_wait_pct = 0;
};

SystemRates system_rates(const SystemTotals& before, const SystemTotals& now, std::chrono::nanoseconds elapsed,
                         std::uint64_t nthreads) noexcept;

// The worker's own totals: logical bytes sent to and received from peers,
// bytes spilled and unspilled.
struct WorkerTotals {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t spill_bytes = 0;
  std::uint64_t unspill_bytes = 0;
};

struct WorkerRates {
  double logical_send = 0, logical_recv = 0;
  double spill = 0, unspill = 0;
};

WorkerRates worker_rates(const WorkerTotals& before, const WorkerTotals& now, std::chrono::nanoseconds elapsed) noexcept;

}  // namespace zelkor::worker::heartbeat
