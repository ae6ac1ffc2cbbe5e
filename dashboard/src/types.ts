// Made by scripts/dashboard_types.py from the report records' member
// lists (the macro named above each type); do not edit. The JSON the
// scheduler sends: the live update over "/ws" and the reports under
// "/api".

import type { DashboardWorkerRow, WorkerProgress } from "./worker_rows";

export type { DashboardWorkerRow, WorkerProgress };

export type Metadata = [string, string][];

// src/scheduler/dashboard/update.hpp: ZELKOR_DASHBOARD_STATUS_MEMBERS
export interface DashboardStatus {
  workers: number;
  clients: number;
  tasks: number;
  tasks_processing: number;
  tasks_memory: number;
  tasks_waiting: number;
  memory_total: number;
  cloud: string | null;
  region: string | null;
  error_log_count: number;
}

// src/scheduler/dashboard/update.hpp: ZELKOR_STARTSTOP_MEMBERS
export interface Startstop {
  action: string;
  start_ns: number;
  stop_ns: number;
}

// src/scheduler/dashboard/update.hpp: ZELKOR_TASK_STREAM_ROW_MEMBERS
export interface TaskStreamRow {
  key: string;
  worker: string;
  thread_id: number;
  startstops: Startstop[];
  erred: boolean;
  exception_text?: string;
}

// src/scheduler/dashboard/update.hpp: ZELKOR_CLIENT_METRICS_POINT_MEMBERS
export interface ClientMetricsPoint {
  timestamp_ns: number;
  cpu_percent: number | null;
  memory_bytes: number;
}

// src/scheduler/dashboard/update.hpp: ZELKOR_PREFIX_CORES_MEMBERS
export interface PrefixCores {
  prefix: string;
  cores: number | null;
}

// src/scheduler/dashboard/update.hpp: ZELKOR_WORKER_ACTIVITY_ROW_MEMBERS
export interface WorkerActivityRow {
  start_ns: number;
  end_ns: number;
  compute_cores: number | null;
  transfer_cores: number | null;
  disk_cores: number | null;
  prefixes: PrefixCores[];
}

// src/scheduler/dashboard/update.hpp: ZELKOR_SCHEDULER_SPAN_ROW_MEMBERS
export interface SchedulerSpanRow {
  name: string;
  start_ns: number;
  stop_ns: number;
  count?: number;
  metadata?: Metadata;
}

// src/scheduler/dashboard/update.hpp: ZELKOR_CLIENT_SPAN_ROW_MEMBERS
export interface ClientSpanRow {
  name: string;
  start_ns: number;
  stop_ns: number;
  trace_id: number;
  count?: number;
  keys?: string[];
  metadata?: Metadata;
}

// src/scheduler/dashboard/update.hpp: ZELKOR_SCHEDULER_TIMESERIES_POINT_MEMBERS
export interface SchedulerTimeseriesPoint {
  timestamp_ns: number;
  cpu_percent: number | null;
  memory_bytes: number;
  busy_ns: number;
  sender_busy_ns: number;
  graph_ns: number;
  finished_ns: number;
  metrics_ns: number;
  place_ns: number;
  heartbeat_ns: number;
  client_telemetry_ns: number;
  release_ns: number;
  query_ns: number;
  observability_ns: number;
  other_ns: number;
  queue_outbound_ns: number;
  dashboard_update_ns: number;
  tasks_completed: number;
  ready_tasks: number;
}

// src/scheduler/dashboard/update.hpp: ZELKOR_ACTIVE_CLIENT_PHASE_EVENT_MEMBERS
export interface ActiveClientPhaseEvent {
  client: string;
  name: string;
  start_ns: number;
  trace_id: number;
  key: string | null;
  metadata?: Metadata;
}

// src/scheduler/observability/progress.hpp: ZELKOR_TASK_PREFIX_PROGRESS_MEMBERS
export interface TaskPrefixProgress {
  name: string;
  state_counts: number[];
  duration_average: number | null;
  memory_bytes: number;
  cumulative_duration: number | null;
  cumulative_bytes: number;
  time_remaining: number | null;
}

// src/scheduler/dashboard/update.hpp: ZELKOR_DASHBOARD_UPDATE_MEMBERS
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

// src/scheduler/observability/progress.hpp: ZELKOR_PREFIX_STATS_MEMBERS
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

// src/scheduler/observability/progress.hpp: ZELKOR_PROGRESS_REPORT_MEMBERS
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

// src/scheduler/observability/workers.hpp: ZELKOR_WORKER_TASK_ROW_MEMBERS
export interface WorkerTaskRow {
  key: string;
  state: string;
  nbytes: number;
  n_dependencies: number;
  n_dependents: number;
  duration_avg: number | null;
}

// src/scheduler/observability/workers.hpp: ZELKOR_WORKER_DETAIL_REPORT_MEMBERS
export interface WorkerDetailReport {
  timestamp_ms: number;
  worker: WorkerProgress;
  processing_total: number;
  in_memory_total: number;
  erred_total: number;
  processing: WorkerTaskRow[];
  in_memory: WorkerTaskRow[];
  erred: WorkerTaskRow[];
}

// src/scheduler/observability/groups.hpp: ZELKOR_GROUP_ROW_MEMBERS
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
  forgotten: number;
  total: number;
  memory_bytes: number;
  cumulative_duration: number | null;
  cumulative_bytes: number;
  metadata?: string;
}

// src/scheduler/observability/groups.hpp: ZELKOR_GROUPS_REPORT_MEMBERS
export interface GroupsReport {
  timestamp_ms: number;
  groups: GroupRow[];
}

// src/scheduler/observability/groups.hpp: ZELKOR_GROUP_GRAPH_REPORT_MEMBERS
export interface GroupGraphReport {
  timestamp_ms: number;
  names: string[];
  prefixes: string[];
  state: number[];
  total: number[];
  metadata: (string | null)[];
  dep_indptr: number[];
  dep_indices: number[];
}

// src/scheduler/observability/transfers.hpp: ZELKOR_TRANSFER_INFO_MEMBERS
export interface TransferInfo {
  data_key: string;
  from_worker?: string;
  to_workers: string[];
  for_task: string;
  nbytes: number;
  total_bytes: number;
  oldest_age_ms?: number;
}

// src/scheduler/observability/transfers.hpp: ZELKOR_TRANSFERS_REPORT_MEMBERS
export interface TransfersReport {
  timestamp_ms: number;
  total: number;
  returned: number;
  total_bytes: number;
  transfers: TransferInfo[];
}

// src/scheduler/observability/events.hpp: ZELKOR_STORY_EVENT_MEMBERS
export interface StoryEvent {
  timestamp_us: number;
  event_type: string;
  details: Record<string, unknown>;
}

// src/scheduler/observability/events.hpp: ZELKOR_STORY_REPORT_MEMBERS
export interface StoryReport {
  timestamp_ms: number;
  key: string;
  events: StoryEvent[];
  total_events_in_log: number;
  event_log_retained: number;
  event_log_capacity: number;
  event_log_dropped: number;
}

// src/scheduler/observability/graph.hpp: ZELKOR_GRAPH_TRANSITIONS_REPORT_MEMBERS
export interface GraphTransitionsReport {
  cursor: number;
  dropped: boolean;
  keys: string[];
  states: number[];
}

// src/scheduler/observability/logs.hpp: ZELKOR_LOG_ENTRY_MEMBERS
export interface LogInfo {
  timestamp_ns: number;
  level: string;
  target: string;
  message: string;
  source: { type: string; address?: string };
}

// src/scheduler/observability/logs.hpp: ZELKOR_LOGS_REPORT_MEMBERS
export interface LogsReport {
  timestamp_ms: number;
  logs: LogInfo[];
  total_in_buffer: number;
  workers_queried: number;
  workers_responded: number;
}

// src/scheduler/observability/spans.hpp: ZELKOR_SPAN_INFO_MEMBERS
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

// src/scheduler/observability/spans.hpp: ZELKOR_SPANS_REPORT_MEMBERS
export interface SpansReport {
  timestamp_ms: number;
  spans: SpanInfo[];
  total_in_buffer: number;
  workers_queried: number;
  workers_responded: number;
}

// src/scheduler/observability/tasks.hpp: ZELKOR_TASK_INFO_MEMBERS
export interface TaskRow {
  key: string;
  prefix: string;
  group?: string;
  group_metadata?: string;
  state: string;
  nbytes: number;
  worker: string | null;
  n_dependencies: number;
  n_dependents: number;
  duration_avg: number | null;
  exception_text?: string;
}

// src/scheduler/observability/tasks.hpp: ZELKOR_TASKS_REPORT_MEMBERS
export interface TasksReport {
  timestamp_ms: number;
  tasks: TaskRow[];
  total_matching: number;
}

// src/scheduler/observability/task_detail.hpp: ZELKOR_TASK_TREE_ROW_MEMBERS
export interface TaskTreeRow {
  task: TaskRow;
  depth: number;
  parent_key: string | null;
  has_more_deps: boolean;
}

// src/scheduler/observability/task_detail.hpp: ZELKOR_TASK_DETAIL_REPORT_MEMBERS
export interface TaskDetailReport {
  timestamp_ms: number;
  task: TaskRow;
  waiting_on: TaskRow[];
  dependents_tree: TaskTreeRow[];
  dependency_tree: TaskTreeRow[];
}

// src/scheduler/observability/prefix_metrics_json.hpp: ZELKOR_CODEC_BUCKETS_MEMBERS
export interface CodecBuckets {
  logical: number[];
  wire: number[];
  count: number[];
}

// src/scheduler/observability/prefix_metrics_json.hpp: ZELKOR_TRANSFER_PREFIX_METRICS_MEMBERS
export interface TransferCounters {
  send_msgs: number | null;
  send_keys: number;
  send_logical_bytes: number;
  send_wire_bytes: number;
  send_serialize_ns: number;
  send_queue_ns: number;
  send_compress_ns: number;
  send_write_queue_ns: number;
  send_write_ns: number;
  recv_msgs: number | null;
  recv_keys: number;
  recv_logical_bytes: number;
  recv_wire_ns: number;
  recv_queue_ns: number;
  recv_decompress_ns: number;
  recv_deserialize_ns: number;
  codecs: CodecBuckets;
}

// src/scheduler/observability/prefix_metrics_json.hpp: ZELKOR_SPILL_PREFIX_METRICS_MEMBERS
export interface SpillCounters {
  spill_keys: number;
  spill_logical_bytes: number;
  spill_disk_bytes: number;
  spill_serialize_ns: number;
  spill_compress_ns: number;
  spill_write_ns: number;
  unspill_keys: number;
  unspill_logical_bytes: number;
  unspill_read_ns: number;
  unspill_decompress_ns: number;
  unspill_deserialize_ns: number;
  codecs: CodecBuckets;
}

// src/scheduler/observability/compression.hpp: ZELKOR_COMPRESSION_PREFIX_ROW_MEMBERS
export interface CompressionPrefixRow {
  prefix: string;
  net?: TransferCounters;
  disk?: SpillCounters;
}

// src/scheduler/observability/compression.hpp: ZELKOR_COMPRESSION_PREFIXES_REPORT_MEMBERS
export interface CompressionPrefixesReport {
  timestamp_ms: number;
  codecs: string[];
  prefixes: CompressionPrefixRow[];
}

// src/scheduler/observability/transfers.hpp: ZELKOR_TRANSFER_PREFIX_ROW_MEMBERS
export interface TransferPrefixRow extends TransferCounters {
  prefix: string;
}

// src/scheduler/observability/transfers.hpp: ZELKOR_TRANSFER_PREFIXES_REPORT_MEMBERS
export interface TransferPrefixesReport {
  timestamp_ms: number;
  prefixes: TransferPrefixRow[];
}

// src/scheduler/observability/graph.hpp: ZELKOR_GRAPH_REPORT_MEMBERS
export interface GraphReport {
  generation: number;
  cursor: number;
  keys: string[];
  prefix_names: string[];
  prefix: number[];
  state: number[];
  dep_indptr: number[];
  dep_indices: number[];
  timestamp_ms: number;
}

// src/scheduler/observability/erred.hpp: ZELKOR_ERRED_TASK_INFO_MEMBERS
export interface ErredTaskInfo {
  key: string;
  worker?: string;
  n_dependents: number;
  n_dependents_blocked: number;
  exception_text?: string;
}

// src/scheduler/observability/erred.hpp: ZELKOR_PREFIX_COUNT_MEMBERS
export interface PrefixCount {
  name: string;
  count: number;
}

// src/scheduler/observability/erred.hpp: ZELKOR_ERRED_GROUP_INFO_MEMBERS
export interface ErredGroupInfo {
  signature: string;
  count: number;
  n_root: number;
  prefixes: PrefixCount[];
  sample_key: string;
  sample_worker?: string;
  traceback: string;
}

// src/scheduler/observability/erred.hpp: ZELKOR_ERRED_REPORT_MEMBERS
export interface ErredReport {
  timestamp_ms: number;
  total: number;
  returned: number;
  tasks: ErredTaskInfo[];
  n_groups: number;
  groups: ErredGroupInfo[];
  n_secondary: number;
}
