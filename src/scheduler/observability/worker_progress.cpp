#include "scheduler/observability/worker_progress.hpp"

#include "core/base/types.hpp"
#include "scheduler/observability/json_text.hpp"

namespace zelkor::scheduler::observability {

WorkerProgress worker_progress(const core::scheduler::SchedWorkerState& worker) {
  const core::WorkerMetrics& m = worker.metrics;
  WorkerProgress row;
  row.address = worker.address.str();
  row.cpu_percent = m.cpu_percent;
  row.memory_bytes = m.memory_bytes;
  row.managed_memory_bytes = m.managed_memory_bytes;
  row.data_count = m.data_count;
  row.processing = worker.processing.size();
  row.in_memory = worker.has_what.size();
  row.occupancy = worker.occupancy;
  row.bytes_produced = worker.bytes_produced;
  row.bytes_received = m.bytes_received;
  row.bytes_sent = m.bytes_sent;
  row.tasks_with_data = worker.has_what.size();
  row.spilled_count = m.spilled_count;
  row.spilled_bytes = m.spilled_bytes;
  row.spill_count = m.spill_count;
  row.spill_write_ns = m.spill_write_ns;
  row.unspill_count = m.unspill_count;
  row.unspill_bytes = m.unspill_bytes;
  row.unspill_read_ns = m.unspill_read_ns;
  row.ready_count = m.ready_count;
  row.executing_count = m.executing_count;
  row.waiting_on_disk_count = m.waiting_on_disk_count;
  row.waiting_count = m.waiting_count;
  row.paused = m.paused;
  row.active_io = m.active_io;
  row.inbound_in_flight_bytes = m.inbound_in_flight_bytes;
  row.transfer_send_serialized_bytes = m.transfer_send_serialized_bytes;
  row.transfer_send_compressed_bytes = m.transfer_send_compressed_bytes;
  row.spill_serialized_bytes = m.spill_serialized_bytes;
  row.spill_compressed_bytes = m.spill_compressed_bytes;
  row.unspill_current_compressed_bytes = m.unspill_current_compressed_bytes;
  row.unspill_decompressed_bytes = m.unspill_decompressed_bytes;
  row.transient_memory_bytes = m.transient_memory_bytes;
  row.allocator_arena_bytes = m.allocator_arena_bytes;
  row.allocator_allocated_bytes = m.allocator_allocated_bytes;
  row.allocator_free_bytes = m.allocator_free_bytes;
  row.allocator_mmap_bytes = m.allocator_mmap_bytes;
  row.allocator_releasable_top_bytes = m.allocator_releasable_top_bytes;
  row.memory_limit = worker.memory_limit;
  if (worker.processing.size() + worker.has_what.size() > kMaxPrefixBreakdownKeys) {
    row.prefixes_truncated = true;
    return row;
  }
  for (const auto& key : worker.processing) ++row.prefixes[std::string(core::key_split(key))].processing;
  for (const auto& key : worker.has_what) ++row.prefixes[std::string(core::key_split(key))].memory;
  return row;
}

void add_to_totals(WorkerProgress& totals, const WorkerProgress& row) {
  totals.cpu_percent += row.cpu_percent;
  totals.memory_bytes += row.memory_bytes;
  totals.managed_memory_bytes += row.managed_memory_bytes;
  totals.data_count += row.data_count;
  totals.processing += row.processing;
  totals.in_memory += row.in_memory;
  totals.occupancy += row.occupancy;
  totals.bytes_produced += row.bytes_produced;
  totals.bytes_received += row.bytes_received;
  totals.bytes_sent += row.bytes_sent;
  totals.tasks_with_data += row.tasks_with_data;
  totals.spilled_count += row.spilled_count;
  totals.spilled_bytes += row.spilled_bytes;
  totals.spill_count += row.spill_count;
  totals.spill_write_ns += row.spill_write_ns;
  totals.unspill_count += row.unspill_count;
  totals.unspill_bytes += row.unspill_bytes;
  totals.unspill_read_ns += row.unspill_read_ns;
  totals.ready_count += row.ready_count;
  totals.executing_count += row.executing_count;
  totals.waiting_on_disk_count += row.waiting_on_disk_count;
  totals.waiting_count += row.waiting_count;
  totals.inbound_in_flight_bytes += row.inbound_in_flight_bytes;
  totals.transfer_send_serialized_bytes += row.transfer_send_serialized_bytes;
  totals.transfer_send_compressed_bytes += row.transfer_send_compressed_bytes;
  totals.spill_serialized_bytes += row.spill_serialized_bytes;
  totals.spill_compressed_bytes += row.spill_compressed_bytes;
  totals.unspill_current_compressed_bytes += row.unspill_current_compressed_bytes;
  totals.unspill_decompressed_bytes += row.unspill_decompressed_bytes;
  totals.transient_memory_bytes += row.transient_memory_bytes;
  totals.allocator_arena_bytes += row.allocator_arena_bytes;
  totals.allocator_allocated_bytes += row.allocator_allocated_bytes;
  totals.allocator_free_bytes += row.allocator_free_bytes;
  totals.allocator_mmap_bytes += row.allocator_mmap_bytes;
  totals.allocator_releasable_top_bytes += row.allocator_releasable_top_bytes;
}

void append_worker_progress_json(std::string& out, const WorkerProgress& row) {
  JsonObject o(out);
  o.text("address", row.address)
      .f64("cpu_percent", row.cpu_percent)
      .u64("memory_bytes", row.memory_bytes)
      .u64("managed_memory_bytes", row.managed_memory_bytes)
      .u64("data_count", row.data_count)
      .u64("processing", row.processing)
      .u64("in_memory", row.in_memory)
      .f64("occupancy", row.occupancy)
      .u64("bytes_produced", row.bytes_produced)
      .u64("bytes_received", row.bytes_received)
      .u64("bytes_sent", row.bytes_sent)
      .u64("tasks_with_data", row.tasks_with_data)
      .u64("spilled_count", row.spilled_count)
      .u64("spilled_bytes", row.spilled_bytes)
      .u64("spill_count", row.spill_count)
      .u64("spill_write_ns", row.spill_write_ns)
      .u64("unspill_count", row.unspill_count)
      .u64("unspill_bytes", row.unspill_bytes)
      .u64("unspill_read_ns", row.unspill_read_ns)
      .u64("ready_count", row.ready_count)
      .u64("executing_count", row.executing_count)
      .u64("waiting_on_disk_count", row.waiting_on_disk_count)
      .u64("waiting_count", row.waiting_count)
      .boolean("paused", row.paused)
      .boolean("active_io", row.active_io)
      .u64("inbound_in_flight_bytes", row.inbound_in_flight_bytes)
      .u64("transfer_send_serialized_bytes", row.transfer_send_serialized_bytes)
      .u64("transfer_send_compressed_bytes", row.transfer_send_compressed_bytes)
      .u64("spill_serialized_bytes", row.spill_serialized_bytes)
      .u64("spill_compressed_bytes", row.spill_compressed_bytes)
      .u64("unspill_current_compressed_bytes", row.unspill_current_compressed_bytes)
      .u64("unspill_decompressed_bytes", row.unspill_decompressed_bytes)
      .u64("transient_memory_bytes", row.transient_memory_bytes)
      .u64("allocator_arena_bytes", row.allocator_arena_bytes)
      .u64("allocator_allocated_bytes", row.allocator_allocated_bytes)
      .u64("allocator_free_bytes", row.allocator_free_bytes)
      .u64("allocator_mmap_bytes", row.allocator_mmap_bytes)
      .u64("allocator_releasable_top_bytes", row.allocator_releasable_top_bytes)
      .optional_u64("memory_limit", row.memory_limit);
  std::string& prefixes = o.raw("prefixes");
  JsonObject p(prefixes);
  for (const auto& [name, counts] : row.prefixes) {
    JsonObject(p.raw(name)).u64("processing", counts.processing).u64("memory", counts.memory).close();
  }
  p.close();
  o.boolean("prefixes_truncated", row.prefixes_truncated);
  o.close();
}

}  // namespace zelkor::scheduler::observability
