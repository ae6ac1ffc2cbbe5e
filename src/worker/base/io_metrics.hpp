#pragma once
// WorkerIoMetrics: the figures one worker's I/O paths share with its
// heartbeat. The in-flight gauges say how many bytes sit in each stage of a
// spill, unspill or peer send right now; CurrentBytes holds an amount in
// one of them for as long as the guard lives. Every member but the prefix
// tables is atomic, so any thread may update or read it at any time; each
// table has its own lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/base/collections.hpp"
#include "core/wire/messages/worker_metrics.hpp"

namespace zelkor::worker {

// Gauge order is fixed: the heartbeat reports them in this order.
enum class InFlightGauge : std::uint8_t {
  TransferSendSerialized,
  TransferSendCompressed,
  SpillSerialized,
  SpillCompressed,
  UnspillCurrentCompressed,
  UnspillDecompressed,
};
inline constexpr std::size_t kInFlightGaugeCount = 6;

using TransferPrefixTable =
    boost::unordered_flat_map<std::string, core::TransferPrefixMetrics, core::SeededHash<std::string>>;

// The compressed-to-uncompressed size ratio a key prefix's values reached
// per codec on peer sends; absent until measured.
struct LearnedRatios {
  std::optional<double> lz4;
  std::optional<double> zstd;
  std::optional<double> shuffled_lz4;
  std::optional<double> shuffled_zstd;
  friend bool operator==(const LearnedRatios&, const LearnedRatios&) = default;
};
using PrefixRatioTable = boost::unordered_flat_map<std::string, LearnedRatios, core::SeededHash<std::string>>;

// A table shared by the worker's loops, pipelines and heartbeat. The lock is
// held only to read or change the table, never across a wait.
template <class Table>
class LockedTable {
 public:
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex_);
    return f(table_);
  }

 private:
  std::mutex mutex_;
  Table table_;
};

// The transfer statistics per key prefix, shared by the peer send
// pipelines, the landing of received data and the heartbeat.
using TransferPrefixes = LockedTable<TransferPrefixTable>;
// The codec ratios per key prefix that peer sends learn and take as priors.
using PrefixRatios = LockedTable<PrefixRatioTable>;

struct WorkerIoMetrics {
  std::array<std::atomic<std::uint64_t>, kInFlightGaugeCount> in_flight{};

  // Peer sends, cumulative: serialization time of the values sent, logical
  // bytes, sends, send time, keys, bytes on the wire, time queued before the
  // send, time queued before the write, compression time.
  std::atomic<std::uint64_t> serialize_ns{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> send_count{0};
  std::atomic<std::uint64_t> send_ns{0};
  std::atomic<std::uint64_t> keys_sent{0};
  std::atomic<std::uint64_t> wire_bytes_sent{0};
  std::atomic<std::uint64_t> send_queue_ns{0};
  std::atomic<std::uint64_t> send_write_queue_ns{0};
  std::atomic<std::uint64_t> compress_ns{0};
  // Bytes the compressor's probes sampled on peer sends; not reported.
  std::atomic<std::uint64_t> compression_probe_bytes{0};
  // Value bytes received from the scheduler and from peers, cumulative.
  std::atomic<std::uint64_t> bytes_received{0};

  TransferPrefixes transfer_prefixes;
  PrefixRatios prefix_ratios;

  // Bytes per second; 0 until first measured.
  std::atomic<double> disk_bandwidth{0.0};
  std::atomic<double> network_bandwidth{0.0};

  std::uint64_t gauge(InFlightGauge g) const noexcept {
    return in_flight[static_cast<std::size_t>(g)].load(std::memory_order_relaxed);
  }
  std::uint64_t in_flight_total() const noexcept;

  // Folds one spill file write into the disk-bandwidth estimate: writes of
  // at least 4 MiB that took time give a sample of bytes per second; a
  // sample above 1e11 is noise; the first sample is taken as is, later
  // ones weigh a quarter. Called by whoever consumes spill results.
  void record_disk_write(std::uint64_t compressed_bytes, std::uint64_t write_ns) noexcept;
  // The same for the network-bandwidth estimate, from one batch received
  // from a peer: its bytes on the wire and the time since its sender began.
  void record_network_receive(std::uint64_t wire_bytes, std::uint64_t wire_ns) noexcept;
};

// Holds `amount` in one gauge from construction until destruction (or
// release()). An empty guard, or an amount of 0, changes nothing.
class CurrentBytes {
 public:
  CurrentBytes() noexcept = default;
  CurrentBytes(std::shared_ptr<WorkerIoMetrics> metrics, InFlightGauge gauge, std::uint64_t amount) noexcept;
  CurrentBytes(CurrentBytes&& other) noexcept { *this = std::move(other); }
  CurrentBytes& operator=(CurrentBytes&& other) noexcept;
  CurrentBytes(const CurrentBytes&) = delete;
  CurrentBytes& operator=(const CurrentBytes&) = delete;
  ~CurrentBytes() { release(); }

  void release() noexcept;
  std::uint64_t amount() const noexcept { return amount_; }
  explicit operator bool() const noexcept { return metrics_ != nullptr; }

 private:
  std::shared_ptr<WorkerIoMetrics> metrics_;
  InFlightGauge gauge_ = InFlightGauge::TransferSendSerialized;
  std::uint64_t amount_ = 0;
};

}  // namespace zelkor::worker
