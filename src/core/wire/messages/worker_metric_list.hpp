#pragma once
// The one list of a worker's heartbeat figures, in wire order. Everything
// that carries them is made from it: the WorkerMetrics record and its wire
// form, the scheduler's report and dashboard rows (which name the figures
// they show), and the dashboard's TypeScript type (scripts/dashboard_types.py
// reads this file). Adding a figure is one line here, plus a line in each
// row that should show it (or in a group of figures below, which the rows
// show together) and the code that measures it.
//
// X(type, name, unit, help): type is a C++ type without commas; unit is one
// of "ns" (nanoseconds), "bytes", "bytes/s", "count", "percent", "flag",
// "table". Counters are cumulative since the worker started unless the help
// says "now"; "logical" bytes are before compression, "wire"/"compressed"
// bytes after it.

#define ZELKOR_WORKER_METRICS(X)                                                                                       \
  X(std::uint64_t, timestamp_ns, "ns", "wall-clock time of the snapshot, since the epoch")                             \
  X(double, cpu_percent, "percent", "CPU use of the worker's process")                                                 \
  X(std::uint64_t, memory_bytes, "bytes", "resident memory of the worker's process, now")                              \
  X(std::uint64_t, managed_memory_bytes, "bytes", "sizes of the values held in memory, now")                           \
  X(std::uint64_t, data_count, "count", "values held in memory, now")                                                  \
  X(double, gil_wait_pct, "percent", "time the executor threads waited for the interpreter lock")                      \
  X(std::uint64_t, serialize_ns, "ns", "serializing values sent to peers")                                             \
  X(std::uint64_t, deserialize_ns, "ns", "deserializing values received")                                              \
  X(std::uint64_t, exec_call_ns, "ns", "inside task functions")                                                        \
  X(double, send_bandwidth, "bytes/s", "network sends of the machine")                                                 \
  X(double, recv_bandwidth, "bytes/s", "network receives of the machine")                                              \
  X(double, external_send_bandwidth, "bytes/s", "sends outside the cluster; readers take at most send_bandwidth")      \
  X(double, external_recv_bandwidth, "bytes/s", "receives from outside the cluster")                                   \
  X(double, logical_send_bandwidth, "bytes/s", "logical bytes sent to peers")                                          \
  X(double, logical_recv_bandwidth, "bytes/s", "logical bytes received from peers")                                    \
  X(double, spill_bandwidth, "bytes/s", "logical bytes spilled")                                                       \
  X(double, unspill_bandwidth, "bytes/s", "logical bytes read back from disk")                                         \
  X(double, device_write_bandwidth, "bytes/s", "writes of the spill directory's device")                               \
  X(double, device_read_bandwidth, "bytes/s", "reads of the spill directory's device")                                 \
  X(std::uint64_t, spilled_count, "count", "values on disk, now")                                                      \
  X(std::uint64_t, spilled_bytes, "bytes", "sizes of the values on disk, now")                                         \
  X(std::uint64_t, spill_count, "count", "values spilled")                                                             \
  X(std::uint64_t, cumulative_spill_bytes, "bytes", "logical bytes spilled")                                           \
  X(std::uint64_t, cumulative_spill_compressed_bytes, "bytes", "compressed bytes spilled")                             \
  X(std::uint64_t, spill_write_ns, "ns", "writing spill files")                                                        \
  X(std::uint64_t, spill_fsync_ns, "ns", "syncing spill files")                                                        \
  X(std::uint64_t, unspill_count, "count", "values read back from disk")                                               \
  X(std::uint64_t, unspill_bytes, "bytes", "logical bytes read back from disk")                                        \
  X(std::uint64_t, unspill_compressed_bytes, "bytes", "compressed bytes read back from disk")                          \
  X(std::uint64_t, bytes_sent, "bytes", "logical bytes sent to peers")                                                 \
  X(std::uint64_t, bytes_received, "bytes", "value bytes received from the scheduler and peers")                       \
  X(std::uint64_t, send_count, "count", "sends to peers")                                                              \
  X(std::uint64_t, send_ns, "ns", "sending to peers")                                                                  \
  X(std::uint64_t, recv_count, "count", "receipts of values")                                                          \
  X(std::uint64_t, unspill_read_ns, "ns", "reading spill files")                                                       \
  X(std::uint64_t, ready_count, "count", "tasks ready to run, now")                                                    \
  X(std::uint64_t, executing_count, "count", "tasks running, now")                                                     \
  X(std::uint64_t, waiting_on_disk_count, "count", "tasks waiting for spilled inputs, now")                            \
  X(std::uint64_t, waiting_count, "count", "tasks waiting for inputs, now")                                            \
  X(bool, paused, "flag", "the worker is paused for memory, now")                                                      \
  X(bool, active_io, "flag", "a spill or unspill is under way, now")                                                   \
  X(std::uint64_t, inbound_in_flight_bytes, "bytes", "value bytes being received, now")                                \
  X(std::uint64_t, transfer_send_serialized_bytes, "bytes", "serialized bytes of peer sends, now")                     \
  X(std::uint64_t, transfer_send_compressed_bytes, "bytes", "compressed bytes of peer sends, now")                     \
  X(std::uint64_t, spill_serialized_bytes, "bytes", "serialized bytes of spills, now")                                 \
  X(std::uint64_t, spill_compressed_bytes, "bytes", "compressed bytes of spills, now")                                 \
  X(std::uint64_t, unspill_current_compressed_bytes, "bytes", "compressed bytes of unspills, now")                     \
  X(std::uint64_t, unspill_decompressed_bytes, "bytes", "decompressed bytes of unspills, now")                         \
  X(std::uint64_t, transient_memory_bytes, "bytes", "the in-flight bytes above, summed, now")                          \
  X(std::uint64_t, cgroup_current_bytes, "bytes", "the control group's memory use, now")                               \
  X(std::uint64_t, cgroup_nonreclaimable_bytes, "bytes", "the control group's memory that cannot be reclaimed, now")   \
  X(std::uint64_t, cgroup_memory_max, "bytes", "the control group's memory limit; 0: none")                            \
  X(std::uint64_t, allocator_arena_bytes, "bytes", "the allocator's arenas, now")                                      \
  X(std::uint64_t, allocator_allocated_bytes, "bytes", "allocated through the allocator, now")                         \
  X(std::uint64_t, allocator_free_bytes, "bytes", "free inside the allocator's arenas, now")                           \
  X(std::uint64_t, allocator_mmap_bytes, "bytes", "the allocator's mapped blocks, now")                                \
  X(std::uint64_t, allocator_releasable_top_bytes, "bytes", "free at the top of the main arena, now")                  \
  X(std::uint64_t, keys_sent, "count", "keys sent to peers")                                                           \
  X(std::uint64_t, wire_bytes_sent, "bytes", "wire bytes sent to peers")                                               \
  X(std::uint64_t, send_queue_ns, "ns", "peer sends queued before they began")                                         \
  X(std::uint64_t, send_write_queue_ns, "ns", "peer sends queued before their write")                                  \
  X(std::uint64_t, compress_ns, "ns", "compressing peer sends")                                                        \
  X(std::uint64_t, recv_keys, "count", "keys received from peers")                                                     \
  X(std::uint64_t, recv_wire_ns, "ns", "peer batches on the wire")                                                     \
  X(std::uint64_t, recv_queue_ns, "ns", "received batches queued before landing")                                      \
  X(std::uint64_t, decompress_ns, "ns", "decompressing received values")                                               \
  X(TransferPrefixList, transfer_prefixes, "table", "per key prefix; at most 512 named plus \"(other)\", no order")    \
  X(SpillPrefixList, spill_prefixes, "table", "per key prefix; at most 512 named plus \"(other)\", no order")          \
  X(std::uint64_t, error_log_count, "count", "error lines logged")                                                    \
  X(std::uint64_t, spill_failed_count, "count", "spills that failed; their values stayed in memory")                   \
  X(bool, spill_failing, "flag", "spills fail now: retried with a back-off, the worker pauses only at its limit")

// The figures of memory in flight and of the allocator, in the order the
// scheduler's rows show them.
#define ZELKOR_WORKER_MEMORY_FIGURES(M)                                                                                \
  M(inbound_in_flight_bytes)                                                                                           \
  M(transfer_send_serialized_bytes)                                                                                    \
  M(transfer_send_compressed_bytes)                                                                                    \
  M(spill_serialized_bytes)                                                                                            \
  M(spill_compressed_bytes)                                                                                            \
  M(unspill_current_compressed_bytes)                                                                                  \
  M(unspill_decompressed_bytes)                                                                                        \
  M(transient_memory_bytes)                                                                                            \
  M(allocator_arena_bytes)                                                                                             \
  M(allocator_allocated_bytes)                                                                                         \
  M(allocator_free_bytes)                                                                                              \
  M(allocator_mmap_bytes)                                                                                              \
  M(allocator_releasable_top_bytes)
