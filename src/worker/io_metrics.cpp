/*
 * Keeps the worker's in-flight byte gauges and a smoothed estimate of disk write speed. A
 * CurrentBytes adds its amount to one gauge when made and takes the same amount off on release.
 */
#include "worker/io_metrics.hpp"

#include <utility>

namespace zelkor::worker {

// The gauges are read one after another, so the sum is no snapshot while others change them.
std::uint64_t WorkerIoMetrics::in_flight_total() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& g : in_flight) sum += g.load(std::memory_order_relaxed);
  return sum;
}

void WorkerIoMetrics::record_disk_write(std::uint64_t compressed_bytes, std::uint64_t write_ns) noexcept {
  constexpr std::uint64_t kMinSampleBytes = 4194304;
  if (compressed_bytes < kMinSampleBytes || write_ns == 0) return;
  const double sample = static_cast<double>(compressed_bytes) * 1e9 / static_cast<double>(write_ns);
  if (sample > 1e11) return;
  // One consumer updates it; the load and store need not be one step.
  const double old = disk_bandwidth.load(std::memory_order_relaxed);
  // Zero means no sample yet, so the first is taken whole. Later, an old 2e9 and a sample of 1e9
  // give 1.75e9.
  disk_bandwidth.store(old == 0.0 ? sample : 0.25 * sample + 0.75 * old, std::memory_order_relaxed);
}

CurrentBytes::CurrentBytes(std::shared_ptr<WorkerIoMetrics> metrics, InFlightGauge gauge,
                           std::uint64_t amount) noexcept
    : metrics_(std::move(metrics)), gauge_(gauge), amount_(amount) {
  if (metrics_ && amount_ != 0) {
    metrics_->in_flight[static_cast<std::size_t>(gauge_)].fetch_add(amount_, std::memory_order_relaxed);
  }
}

CurrentBytes& CurrentBytes::operator=(CurrentBytes&& other) noexcept {
  if (this != &other) {
    // The bytes held so far must leave their gauge before the members are overwritten, or they
    // would stay counted.
    release();
    metrics_ = std::move(other.metrics_);
    gauge_ = other.gauge_;
    amount_ = std::exchange(other.amount_, 0);
  }
  return *this;
}

void CurrentBytes::release() noexcept {
  if (metrics_ && amount_ != 0) {
    metrics_->in_flight[static_cast<std::size_t>(gauge_)].fetch_sub(amount_, std::memory_order_relaxed);
  }
  metrics_.reset();
  amount_ = 0;
}

}  // namespace zelkor::worker
