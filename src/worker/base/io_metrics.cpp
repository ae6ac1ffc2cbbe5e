#include "worker/base/io_metrics.hpp"

#include <utility>

namespace zelkor::worker {

std::uint64_t WorkerIoMetrics::in_flight_total() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& g : in_flight) sum += g.load(std::memory_order_relaxed);
  return sum;
}

namespace {

// Transfers of at least 4 MiB that took time give a sample of bytes per
// second; a sample above 1e11 is noise; the first sample is taken as is,
// later ones weigh a quarter. One consumer updates each estimate, so the
// load and store need not be one step.
void blend_bandwidth(std::atomic<double>& estimate, std::uint64_t bytes, std::uint64_t ns) noexcept {
  constexpr std::uint64_t kMinSampleBytes = 4194304;
  if (bytes < kMinSampleBytes || ns == 0) return;
  const double sample = static_cast<double>(bytes) * 1e9 / static_cast<double>(ns);
  if (sample > 1e11) return;
  const double old = estimate.load(std::memory_order_relaxed);
  estimate.store(old <= 0.0 ? sample : 0.25 * sample + 0.75 * old, std::memory_order_relaxed);
}

}  // namespace

void WorkerIoMetrics::record_disk_write(std::uint64_t compressed_bytes, std::uint64_t write_ns) noexcept {
  blend_bandwidth(disk_bandwidth, compressed_bytes, write_ns);
}

void WorkerIoMetrics::record_network_receive(std::uint64_t wire_bytes, std::uint64_t wire_ns) noexcept {
  blend_bandwidth(network_bandwidth, wire_bytes, wire_ns);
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
