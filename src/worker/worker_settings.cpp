/*
 * Gathers a worker's settings from the environment into one struct, leaving the parsing of each
 * text to the component that uses it, and caches the result behind a single accessor.
 */
#include "worker/worker_settings.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/base/env.hpp"
#include "worker/heartbeat/bandwidth_override.hpp"

namespace zelkor::worker {

namespace {

std::optional<double> bandwidth_from_env(const char* name) {
  const std::optional<std::string> text = core::env_text(name);
  // The view points into text, so text must outlive the call; an unset variable reaches the parser
  // as nullopt.
  return heartbeat::parse_bandwidth_gbps(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

WorkerSettings read_settings() {
  WorkerSettings s;
  s.state_spill = core::worker::SpillSettings::from_env();
  const std::optional<std::string> concurrency = core::env_text("ZELKOR_PEER_WRITE_CONCURRENCY");
  const std::optional<std::string> timeout = core::env_text("ZELKOR_PEER_SEND_TIMEOUT");
  const std::optional<std::string> merge = core::env_text("ZELKOR_PEER_MERGE_BYTES");
  s.transfer = transfer::TransferSettings::parse(concurrency, timeout, merge);
  // Has to follow the parse above, whose assignment replaces the whole transfer struct and would
  // discard an override set earlier.
  s.transfer.net_bandwidth_override = bandwidth_from_env("ZELKOR_NET_BANDWIDTH_GBPS");
  s.spill.disk_bandwidth_override = bandwidth_from_env("ZELKOR_DISK_BANDWIDTH_GBPS");
  s.accept = comm::server::accept_settings_from(core::env_text("ZELKOR_HANDSHAKE_TIMEOUT"),
                                                core::env_text("ZELKOR_FIRST_MESSAGE_LIMIT"));
  return s;
}

}  // namespace

const WorkerSettings& WorkerSettings::from_env() {
  // Initialisation of a function-local static is thread-safe: concurrent first callers wait for
  // one reading, and later changes to the environment go unseen.
  static const WorkerSettings settings = read_settings();
  return settings;
}

}  // namespace zelkor::worker
