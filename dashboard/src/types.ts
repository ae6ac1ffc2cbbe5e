// The JSON the scheduler sends: the live update over "/ws" and the reports
// under "/api". Only the members the dashboard reads are listed, but for the
// worker rows, which are made from the C++ lists (worker_rows.ts).

import type { DashboardWorkerRow, WorkerProgress } from "./worker_rows";

export type { DashboardWorkerRow, WorkerProgress };

export interface DashboardStatus {
  workers: number;
  clients: number;
  tasks: number;
  tasks_processing: number;
  tasks_memory: number;
  tasks_waiting: number;
  tasks_no_worker: number;
  memory_total: number;
  cloud: string | null;
  region: string | null;
  error_log_count: number;
}

export interface Startstop {
  action: string;
  start_ns: number;
  stop_ns: number;
}

export interface TaskStreamRow {
  key: string;
  worker: string;
  thread_id: number;
  startstops: Startstop[];
  erred: boolean;
  exception_text?: string;
}

export interface SchedulerTimeseriesPoint {
  timestamp_ns: number;
  cpu_percent: number | null;
  memory_bytes: number;
  busy_ns: number;
  dashboard_update_ns: number;
  tasks_completed: number;
  ready_tasks: number;
}

export interface WorkerActivityRow {
  start_ns: number;
  end_ns: number;
  compute_cores: number | null;
  transfer_cores: number | null;
  disk_cores: number | null;
  prefixes: { prefix: string; cores: number | null }[];
}

export type Metadata = [string, string][];

export interface SchedulerSpanRow {
  name: string;
  start_ns: number;
  stop_ns: number;
  count?: number;
  metadata?: Metadata;
}

export interface ClientSpanRow {
  name: string;
  start_ns: number;
  stop_ns: number;
  trace_id: number;
  count?: number;
  keys?: string[];
  metadata?: Metadata;
}

export interface ClientMetricsPoint {
  timestamp_ns: number;
  cpu_percent: number | null;
  memory_bytes: number;
}

export interface ActiveClientPhaseEvent {
  client: string;
  name: string;
  start_ns: number;
  trace_id: number;
  key: string | null;
  metadata?: Metadata;
}

export interface TaskPrefixProgress {
  name: string;
  // Released, Waiting, Queued, NoWorker, Processing, Memory, Erred, Forgotten
  state_counts: number[];
  duration_average: number | null;
  memory_bytes: number;
  cumulative_duration: number | null;
  cumulative_bytes: number;
  time_remaining: number | null;
}

export interface DashboardUpdate {
  status: DashboardStatus;
  workers: DashboardWorkerRow[];
  task_stream: TaskStreamRow[];
  worker_activity: WorkerActivityRow[];
  scheduler_stream: SchedulerSpanRow[];
  client_stream: ClientSpanRow[];
  scheduler_timeseries: SchedulerTimeseriesPoint[];
  client_timeseries: ClientMetricsPoint[];
  latest_client_metric: ClientMetricsPoint | null;
  active_client_phases: ActiveClientPhaseEvent[];
  prefixes: TaskPrefixProgress[];
  graph_generation: number;
}

export interface TaskRow {
  key: string;
  prefix: string;
  group?: string;
  state: string;
  nbytes: number;
  worker: string | null;
  n_dependencies: number;
  n_dependents: number;
  duration_avg: number | null;
  exception_text?: string;
}

export interface TasksReport {
  tasks: TaskRow[];
  total_matching: number;
}

export interface TaskTreeRow {
  task: TaskRow;
  depth: number;
  parent_key: string | null;
  has_more_deps: boolean;
}

export interface TaskDetailReport {
  task: TaskRow;
  waiting_on: TaskRow[];
  dependents_tree: TaskTreeRow[];
  dependency_tree: TaskTreeRow[];
}

export interface StoryEvent {
  timestamp_us: number;
  event_type: string;
  details: Record<string, unknown>;
}

export interface StoryReport {
  key: string;
  events: StoryEvent[];
  event_log_dropped: number;
}

export interface LogInfo {
  timestamp_ns: number;
  level: string;
  target: string;
  message: string;
  source: { type: string; address?: string };
}

export interface LogsReport {
  logs: LogInfo[];
  total_in_buffer: number;
  workers_queried: number;
  workers_responded: number;
}

export interface WorkerTaskRow {
  key: string;
  state: string;
  nbytes: number;
  n_dependencies: number;
  n_dependents: number;
  duration_avg: number | null;
}

export interface WorkerDetailReport {
  worker: {
    address: string;
    memory_limit: number | null;
    ready_count: number;
    executing_count: number;
    waiting_count: number;
    spilled_bytes: number;
    prefixes: Record<string, { processing: number; memory: number }>;
  };
  processing_total: number;
  in_memory_total: number;
  erred_total: number;
  processing: WorkerTaskRow[];
  in_memory: WorkerTaskRow[];
  erred: WorkerTaskRow[];
}

export interface ErredReport {
  total: number;
  groups: {
    signature: string;
    count: number;
    sample_key: string;
    sample_worker?: string;
    traceback: string;
  }[];
}

export interface CodecBuckets {
  logical: number[];
  wire: number[];
  count: number[];
}

export interface TransferCounters {
  send_logical_bytes: number;
  send_wire_bytes: number;
  send_compress_ns: number;
  recv_logical_bytes: number;
  recv_decompress_ns: number;
  codecs: CodecBuckets;
}

export interface SpillCounters {
  spill_logical_bytes: number;
  spill_disk_bytes: number;
  spill_compress_ns: number;
  unspill_logical_bytes: number;
  codecs: CodecBuckets;
}

export interface CompressionPrefixesReport {
  codecs: string[];
  prefixes: { prefix: string; net?: TransferCounters; disk?: SpillCounters }[];
}

export interface TransferInfo {
  data_key: string;
  from_worker?: string;
  to_workers: string[];
  for_task: string;
  nbytes: number;
  total_bytes: number;
  oldest_age_ms?: number;
}

export interface TransfersReport {
  total: number;
  total_bytes: number;
  transfers: TransferInfo[];
}

export interface GroupRow {
  name: string;
  prefix: string;
  example_key: string;
  released: number;
  waiting: number;
  queued: number;
  no_worker: number;
  processing: number;
  memory: number;
  erred: number;
  total: number;
  memory_bytes: number;
  cumulative_duration: number | null;
  metadata?: string;
}

export interface GroupsReport {
  groups: GroupRow[];
}

export interface GroupGraphReport {
  names: string[];
  prefixes: string[];
  // Released 0, Waiting 1, Processing 4, Memory 5, Erred 6
  state: number[];
  total: number[];
  metadata: (string | null)[];
  dep_indptr: number[];
  dep_indices: number[];
}

export interface PrefixStats {
  waiting: number;
  queued: number;
  processing: number;
  memory: number;
  memory_bytes: number;
  duration_avg: number | null;
  time_estimate: number | null;
  dependents: Record<string, number>;
}

export interface ProgressReport {
  timestamp_ms: number;
  tasks_completed: number;
  tasks_submitted: number;
  total_threads: number;
  workers: WorkerProgress[];
  totals: WorkerProgress;
  queued: Record<string, number>;
  prefixes: TaskPrefixProgress[];
  prefix_stats: Record<string, PrefixStats>;
}

export interface GraphReport {
  generation: number;
  cursor: number;
  keys: string[];
  prefix_names: string[];
  prefix: number[];
  // Released 0, Waiting 1, Queued 2, NoWorker 3, Processing 4, Memory 5, Erred 6, Forgotten 7
  state: number[];
  dep_indptr: number[];
  dep_indices: number[];
  timestamp_ms: number;
}

export interface GraphTransitionsReport {
  cursor: number;
  dropped: boolean;
  keys: string[];
  states: number[];
}

export interface SpanInfo {
  trace_id: number;
  span_id: number;
  parent_span_id: number;
  name: string;
  start_ns: number;
  end_ns: number;
  duration_ns: number;
  count: number | null;
  keys: string[];
  metadata: Metadata;
  worker: string;
}

export interface SpansReport {
  timestamp_ms: number;
  spans: SpanInfo[];
  total_in_buffer: number;
  workers_queried: number;
  workers_responded: number;
}

export interface TransferPrefixRow extends TransferCounters {
  prefix: string;
  send_msgs: number;
  send_keys: number;
  send_serialize_ns: number;
  send_queue_ns: number;
  send_write_queue_ns: number;
  send_write_ns: number;
  recv_msgs: number;
  recv_keys: number;
  recv_wire_ns: number;
  recv_queue_ns: number;
  recv_deserialize_ns: number;
}

export interface TransferPrefixesReport {
  timestamp_ms: number;
  prefixes: TransferPrefixRow[];
}
