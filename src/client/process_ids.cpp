#include "client/process_ids.hpp"

#include <atomic>

namespace zelkor::client {

namespace {
std::atomic<std::uint64_t> g_client_counter{0};
std::atomic<std::uint64_t> g_query_id_counter{0};
std::atomic<std::uint64_t> g_restart_id_counter{0};
std::atomic<std::uint64_t> g_submission_id_counter{0};
std::atomic<bool> g_telemetry_forwarder{false};
}  // namespace

std::uint64_t next_client_number() noexcept { return g_client_counter.fetch_add(1); }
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
