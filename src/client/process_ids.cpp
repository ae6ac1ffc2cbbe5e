#include "client/process_ids.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>

namespace zelkor::client {

namespace {
std::atomic<std::uint64_t> g_client_counter{0};
std::atomic<std::uint64_t> g_client_base{0};
std::atomic<pid_t> g_client_base_pid{0};
std::atomic<std::uint64_t> g_query_id_counter{0};
std::atomic<std::uint64_t> g_restart_id_counter{0};
std::atomic<std::uint64_t> g_submission_id_counter{0};
std::atomic<bool> g_telemetry_forwarder{false};
// Blocks of this many numbers: the low digits of a client number count the
// clients of its process.
constexpr std::uint64_t kClientBlock = 10'000;
constexpr std::uint64_t kClientBlocks = 1'000'000'000'000;

std::uint64_t draw_client_base() noexcept {
  std::uint64_t seed = 0;
  try {
    std::random_device device;
    seed = (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No entropy source: the clock and the process id still set processes
    // apart.
    seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
  }
  return seed % kClientBlocks * kClientBlock;
}

// Where this process's client numbers start. A forked child draws its own,
// since it would otherwise go on with its parent's numbers.
std::uint64_t client_base() noexcept {
  const pid_t self = ::getpid();
  if (g_client_base_pid.load(std::memory_order_acquire) != self) {
    g_client_base.store(draw_client_base(), std::memory_order_relaxed);
    g_client_base_pid.store(self, std::memory_order_release);
  }
  return g_client_base.load(std::memory_order_relaxed);
}

}  // namespace

std::uint64_t next_client_number() noexcept { return client_base() + g_client_counter.fetch_add(1); }
std::uint64_t next_query_id() noexcept { return g_query_id_counter.fetch_add(1); }
std::uint64_t next_restart_id() noexcept { return g_restart_id_counter.fetch_add(1); }
std::uint64_t next_submission_id() noexcept { return g_submission_id_counter.fetch_add(1); }

bool claim_telemetry_forwarder() noexcept {
  bool clear = false;
  return g_telemetry_forwarder.compare_exchange_strong(clear, true);
}

void release_telemetry_forwarder() noexcept { g_telemetry_forwarder.store(false); }

bool telemetry_forwarder_claimed() noexcept { return g_telemetry_forwarder.load(); }

}  // namespace zelkor::client
