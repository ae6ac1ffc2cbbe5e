#pragma once
// The settings of a worker's peer sends, read from the environment once per
// process by the worker's settings (every worker of the process shares them)
// and handed to the send pipeline manager as a value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelkor::worker::transfer {

// More write permits than this gain nothing; larger settings are cut to it.
inline constexpr std::size_t kMaxWritePermits = std::size_t{1} << 20;

struct TransferSettings {
  // ZELKOR_PEER_WRITE_CONCURRENCY: writes to peers in progress at once,
  // over all destinations of a worker.
  std::size_t write_concurrency = 1;
  // ZELKOR_PEER_SEND_TIMEOUT: the longest one write to a peer may take.
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(30);
  // ZELKOR_PEER_MERGE_BYTES: transfers waiting for the same write are merged
  // until their logical bytes reach this; 0 writes each alone.
  std::uint64_t merge_bytes = std::uint64_t{16} << 20;
  // ZELKOR_NET_BANDWIDTH_GBPS x 1e9 bytes per second when that is above 0:
  // the link bandwidth that replaces the measured one in codec choices.
  std::optional<double> net_bandwidth_override;

  // Each argument is the variable's text, nothing when it is unset or not
  // UTF-8; what does not parse takes the default.
  static TransferSettings parse(std::optional<std::string_view> write_concurrency,
                                std::optional<std::string_view> send_timeout,
                                std::optional<std::string_view> merge_bytes) noexcept;
};

}  // namespace zelkor::worker::transfer
