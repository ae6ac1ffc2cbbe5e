/*
 * Turns two samples of cumulative totals into per-second rates and a percentage. system_rates and
 * worker_rates convert the elapsed time once and apply the small helpers field by field. Nothing
 * is remembered between calls, so the caller keeps the earlier sample and the time between the
 * two. Mind the argument order: the struct functions take before first, the helpers take now
 * first.
 */
#include "worker/heartbeat/rates.hpp"

namespace zelkor::worker::heartbeat {

namespace {

// Plain unsigned subtraction would wrap for a counter that fell: 5 after 8 would give 2^64 - 3.
std::uint64_t grown(std::uint64_t now, std::uint64_t before) noexcept { return now > before ? now - before : 0; }

double seconds(std::chrono::nanoseconds elapsed) noexcept {
  return std::chrono::duration<double>(elapsed).count();
}

}  // namespace

double rate(std::uint64_t now, std::uint64_t before, double dt_seconds) noexcept {
  if (!(dt_seconds > 0)) return 0.0;
  return static_cast<double>(grown(now, before)) / dt_seconds;
}

double external_rate(std::uint64_t interface_now, std::uint64_t interface_before, std::uint64_t framed_now,
                     std::uint64_t framed_before, double dt_seconds) noexcept {
  if (!(dt_seconds > 0)) return 0.0;
  // Interfaces up by 1000 bytes with 700 of them framed leave 300; framed growth of 1200 leaves 0.
  const std::uint64_t outside = grown(grown(interface_now, interface_before), grown(framed_now, framed_before));
  return static_cast<double>(outside) / dt_seconds;
}

double gil_wait_pct(std::uint64_t waited_now, std::uint64_t waited_before, std::uint64_t elapsed_ns,
                    std::uint64_t nthreads) noexcept {
  if (elapsed_ns == 0 || nthreads == 0) return 0.0;
  // Four threads have 4e9 ns in one second, so 1e9 ns of waiting gives 25. Multiplying as doubles
  // avoids integer overflow, and the result is not capped at 100.
  const double capacity = static_cast<double>(elapsed_ns) * static_cast<double>(nthreads);
  return static_cast<double>(grown(waited_now, waited_before)) / capacity * 100.0;
}

SystemRates system_rates(const SystemTotals& before, const SystemTotals& now, std::chrono::nanoseconds elapsed,
                         std::uint64_t nthreads) noexcept {
  const double dt = seconds(elapsed);
  SystemRates r;
  r.send = rate(now.net_sent, before.net_sent, dt);
  r.recv = rate(now.net_received, before.net_received, dt);
  r.external_send = external_rate(now.net_sent, before.net_sent, now.framed_written, before.framed_written, dt);
  r.external_recv = external_rate(now.net_received, before.net_received, now.framed_read, before.framed_read, dt);
  r.device_write = rate(now.disk_written, before.disk_written, dt);
  r.device_read = rate(now.disk_read, before.disk_read, dt);
  // A negative span cast to unsigned would become a huge capacity; as 0 it makes gil_wait_pct
  // return 0.
  const std::uint64_t elapsed_ns = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
  r.gil_wait_pct = gil_wait_pct(now.gil_wait_ns, before.gil_wait_ns, elapsed_ns, nthreads);
  return r;
}

WorkerRates worker_rates(const WorkerTotals& before, const WorkerTotals& now, std::chrono::nanoseconds elapsed) noexcept {
  const double dt = seconds(elapsed);
  return WorkerRates{.logical_send = rate(now.bytes_sent, before.bytes_sent, dt),
                     .logical_recv = rate(now.bytes_received, before.bytes_received, dt),
                     .spill = rate(now.spill_bytes, before.spill_bytes, dt),
                     .unspill = rate(now.unspill_bytes, before.unspill_bytes, dt)};
}

}  // namespace zelkor::worker::heartbeat
