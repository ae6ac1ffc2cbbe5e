// Made by scripts/dashboard_types.py from src/core/wire/messages/worker_metric_list.hpp
// and the rows' member lists; do not edit.

// src/core/wire/messages/worker_metric_list.hpp: ZELKOR_WORKER_MEMORY_FIGURES
export interface WorkerMemoryFigures {
  inbound_in_flight_bytes: number; // bytes: value bytes being received, now
  transfer_send_serialized_bytes: number; // bytes: serialized bytes of peer sends, now
  transfer_send_compressed_bytes: number; // bytes: compressed bytes of peer sends, now
  spill_serialized_bytes: number; // bytes: serialized bytes of spills, now
  spill_compressed_bytes: number; // bytes: compressed bytes of spills, now
  unspill_current_compressed_bytes: number; // bytes: compressed bytes of unspills, now
  unspill_decompressed_bytes: number; // bytes: decompressed bytes of unspills, now
  transient_memory_bytes: number; // bytes: the in-flight bytes above, summed, now
  allocator_arena_bytes: number; // bytes: the allocator's arenas, now
  allocator_allocated_bytes: number; // bytes: allocated through the allocator, now
  allocator_free_bytes: number; // bytes: free inside the allocator's arenas, now
  allocator_mmap_bytes: number; // bytes: the allocator's mapped blocks, now
  allocator_releasable_top_bytes: number; // bytes: free at the top of the main arena, now
}

// src/scheduler/dashboard/update.hpp
export interface DashboardWorkerRow extends WorkerMemoryFigures {
  address: string;
  instance_type: string | null;
  nthreads: number;
  cpu_percent: number | null; // percent: CPU use of the worker's process
  memory_used: number;
  memory_total: number;
  gil_wait_pct: number | null; // percent: time the executor threads waited for the interpreter lock
  send_bandwidth: number | null; // bytes/s: network sends of the machine
  recv_bandwidth: number | null; // bytes/s: network receives of the machine
  external_send_bandwidth: number | null; // bytes/s: sends outside the cluster; readers take at most send_bandwidth
  external_recv_bandwidth: number | null; // bytes/s: receives from outside the cluster
  logical_send_bandwidth: number | null; // bytes/s: logical bytes sent to peers
  logical_recv_bandwidth: number | null; // bytes/s: logical bytes received from peers
  spill_bandwidth: number | null; // bytes/s: logical bytes spilled
  unspill_bandwidth: number | null; // bytes/s: logical bytes read back from disk
  device_write_bandwidth: number | null; // bytes/s: writes of the spill directory's device
  device_read_bandwidth: number | null; // bytes/s: reads of the spill directory's device
  tasks_processing: number;
  tasks_in_memory: number;
  occupancy: number | null;
  spilled_bytes: number; // bytes: sizes of the values on disk, now
  cumulative_spill_bytes: number; // bytes: logical bytes spilled
  cumulative_unspill_bytes: number;
  cumulative_spill_compressed_bytes: number; // bytes: compressed bytes spilled
  cumulative_unspill_compressed_bytes: number;
  cumulative_spill_write_ns: number;
  cumulative_unspill_read_ns: number;
  paused: boolean; // flag: the worker is paused for memory, now
  bytes_sent: number; // bytes: logical bytes sent to peers
  bytes_received: number;
  send_count: number; // count: sends to peers
  wire_bytes_sent: number; // bytes: wire bytes sent to peers
  send_queue_ns: number; // ns: peer sends queued before they began
  send_write_queue_ns: number; // ns: peer sends queued before their write
  compress_ns: number; // ns: compressing peer sends
  recv_wire_ns: number; // ns: peer batches on the wire
  recv_queue_ns: number; // ns: received batches queued before landing
  decompress_ns: number; // ns: decompressing received values
  serialize_ns: number; // ns: serializing values sent to peers
  deserialize_ns: number; // ns: deserializing values received
  exec_call_ns: number; // ns: inside task functions
  waiting_count: number; // count: tasks waiting for inputs, now
}

// src/scheduler/observability/worker_progress.hpp
export interface WorkerProgress extends WorkerMemoryFigures {
  address: string;
  cpu_percent: number | null; // percent: CPU use of the worker's process
  memory_bytes: number; // bytes: resident memory of the worker's process, now
  managed_memory_bytes: number; // bytes: sizes of the values held in memory, now
  data_count: number; // count: values held in memory, now
  processing: number;
  in_memory: number;
  occupancy: number | null;
  bytes_produced: number;
  bytes_received: number; // bytes: value bytes received from the scheduler and peers
  bytes_sent: number; // bytes: logical bytes sent to peers
  tasks_with_data: number;
  spilled_count: number; // count: values on disk, now
  spilled_bytes: number; // bytes: sizes of the values on disk, now
  spill_count: number; // count: values spilled
  spill_write_ns: number; // ns: writing spill files
  unspill_count: number; // count: values read back from disk
  unspill_bytes: number; // bytes: logical bytes read back from disk
  unspill_read_ns: number; // ns: reading spill files
  ready_count: number; // count: tasks ready to run, now
  executing_count: number; // count: tasks running, now
  waiting_on_disk_count: number; // count: tasks waiting for spilled inputs, now
  waiting_count: number; // count: tasks waiting for inputs, now
  paused: boolean; // flag: the worker is paused for memory, now
  active_io: boolean; // flag: a spill or unspill is under way, now
  spill_failed_count: number; // count: spills that failed; their values stayed in memory
  spill_failing: boolean; // flag: spills fail now: retried with a back-off, the worker pauses only at its limit
  memory_limit: number | null;
  prefixes: Record<string, { processing: number; memory: number }>;
  prefixes_truncated: boolean;
}
