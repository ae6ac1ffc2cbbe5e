/*
 * Copies figures from the worker state, the I/O counters, the computed rates and the allocator
 * into one WorkerMetrics record. Each function writes its own set of fields, so their order
 * matters only to a caller that reads a field back, as the heartbeat does with the bytes sent and
 * the allocator figures. Counters go out as running totals, while rates arrive ready computed. The
 * one figure summed up here is the transient memory.
 */
#include "worker/heartbeat/metrics.hpp"

#include "core/base/arith.hpp"
#include "core/worker/state.hpp"
#include "worker/base/io_metrics.hpp"

namespace zelkor::worker::heartbeat {

// The caller keeps the state lock until this returns, because the view is read throughout and the
// spill prefixes are copied from it at the end.
void fill_from_state(core::WorkerMetrics& m, core::worker::WorkerStateView s) {
  m.managed_memory_bytes = s.managed_bytes();
  m.data_count = s.data().size();
  m.deserialize_ns = s.recv_deserialize_ns();
  m.spilled_count = s.spilled().size();
  // The amount spilled at present; the running total that the spill rate is worked out from goes
  // to cumulative_spill_bytes.
  m.spilled_bytes = s.current_spilled_bytes();
  m.spill_count = s.spill_count();
  m.cumulative_spill_bytes = s.spill_bytes();
  m.cumulative_spill_compressed_bytes = s.spill_compressed_bytes();
  m.spill_write_ns = s.write_ns();
  m.spill_fsync_ns = s.fsync_ns();
  m.unspill_count = s.unspill_count();
  m.unspill_bytes = s.unspill_bytes();
  m.unspill_compressed_bytes = s.unspill_compressed_bytes();
  m.unspill_read_ns = s.read_ns();
  m.bytes_received = s.recv_bytes();
  m.recv_count = s.recv_count();
  m.recv_keys = s.recv_keys();
  m.recv_wire_ns = s.recv_wire_ns();
  m.recv_queue_ns = s.recv_queue_ns();
  m.decompress_ns = s.recv_decompress_ns();
  m.ready_count = s.ready().size();
  m.executing_count = s.executing().size();
  m.waiting_on_disk_count = s.waiting_on_disk().size();
  m.waiting_count = s.waiting().size();
  m.paused = s.paused();
  // Narrower than io_in_flight, which also counts receives straight to disk. During such a receive
  // this flag can be false while the trim policy is told that I/O is active.
  m.active_io = !s.spilling().empty() || !s.unspilling().empty();
  m.cgroup_current_bytes = s.cgroup_current_bytes();
  m.cgroup_nonreclaimable_bytes = s.cgroup_nonreclaimable_bytes();
  // 0 stands for no limit, so a reader of the record must not divide by it unchecked.
  m.cgroup_memory_max = s.cgroup_memory_max().value_or(0);
  m.error_log_count = s.log_buffer().error_log_count();
  m.spill_failed_count = s.spill_failed_count();
  m.spill_failing = s.spill_failing();
  m.spill_prefixes.assign(s.spill_prefixes().begin(), s.spill_prefixes().end());
}

void fill_from_io_metrics(core::WorkerMetrics& m, WorkerIoMetrics& io, std::int64_t inbound_in_flight_bytes) {
  // No lock ties these counters together, so the bytes and the count of one send may fall into
  // different heartbeats.
  constexpr auto relaxed = std::memory_order_relaxed;
  m.serialize_ns = io.serialize_ns.load(relaxed);
  m.bytes_sent = io.bytes_sent.load(relaxed);
  m.send_count = io.send_count.load(relaxed);
  m.send_ns = io.send_ns.load(relaxed);
  m.keys_sent = io.keys_sent.load(relaxed);
  m.wire_bytes_sent = io.wire_bytes_sent.load(relaxed);
  m.send_queue_ns = io.send_queue_ns.load(relaxed);
  m.send_write_queue_ns = io.send_write_queue_ns.load(relaxed);
  m.compress_ns = io.compress_ns.load(relaxed);
  io.transfer_prefixes.with(
      [&](const TransferPrefixTable& table) { m.transfer_prefixes.assign(table.begin(), table.end()); });

  // A plain cast would turn -1 into 2^64 - 1 and drive the sum below to its ceiling.
  m.inbound_in_flight_bytes = core::scheduler::as_u64(inbound_in_flight_bytes);
  m.transfer_send_serialized_bytes = io.gauge(InFlightGauge::TransferSendSerialized);
  m.transfer_send_compressed_bytes = io.gauge(InFlightGauge::TransferSendCompressed);
  m.spill_serialized_bytes = io.gauge(InFlightGauge::SpillSerialized);
  m.spill_compressed_bytes = io.gauge(InFlightGauge::SpillCompressed);
  m.unspill_current_compressed_bytes = io.gauge(InFlightGauge::UnspillCurrentCompressed);
  m.unspill_decompressed_bytes = io.gauge(InFlightGauge::UnspillDecompressed);
  using core::scheduler::sat_add;
  std::uint64_t transient = m.inbound_in_flight_bytes;
  for (std::uint64_t g : {m.transfer_send_serialized_bytes, m.transfer_send_compressed_bytes, m.spill_serialized_bytes,
                          m.spill_compressed_bytes, m.unspill_current_compressed_bytes, m.unspill_decompressed_bytes}) {
    // Saturates because a wrapped sum would show up as a small figure just when memory use is
    // reported as huge.
    transient = sat_add(transient, g);
  }
  m.transient_memory_bytes = transient;
}

// The system rates count what crossed the machine's interfaces and disks, the worker rates its own
// logical bytes, so recv_bandwidth and logical_recv_bandwidth need not agree.
void fill_rates(core::WorkerMetrics& m, const SystemRates& system, const WorkerRates& worker) {
  m.send_bandwidth = system.send;
  m.recv_bandwidth = system.recv;
  m.external_send_bandwidth = system.external_send;
  m.external_recv_bandwidth = system.external_recv;
  m.device_write_bandwidth = system.device_write;
  m.device_read_bandwidth = system.device_read;
  m.gil_wait_pct = system.gil_wait_pct;
  m.logical_send_bandwidth = worker.logical_send;
  m.logical_recv_bandwidth = worker.logical_recv;
  m.spill_bandwidth = worker.spill;
  m.unspill_bandwidth = worker.unspill;
}

// The zeros also reach the trim policy through the record, where a missing reading looks the same
// as an allocator holding nothing.
void fill_allocator(core::WorkerMetrics& m, const std::optional<malloc_trim::AllocatorStats>& stats) {
  const malloc_trim::AllocatorStats a = stats.value_or(malloc_trim::AllocatorStats{});
  m.allocator_arena_bytes = a.arena_bytes;
  m.allocator_allocated_bytes = a.allocated_bytes;
  m.allocator_free_bytes = a.free_bytes;
  m.allocator_mmap_bytes = a.mmap_bytes;
  m.allocator_releasable_top_bytes = a.releasable_top_bytes;
}

}  // namespace zelkor::worker::heartbeat
