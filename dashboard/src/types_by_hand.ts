// The report types that are not made from the C++ records yet (types.ts
// is, and re-exports these): the JSON of the reports under "/api". Only the
// members the dashboard reads are listed.

import type { Metadata } from "./types";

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

export interface ClientMetricsPoint {
  timestamp_ns: number;
  cpu_percent: number | null;
  memory_bytes: number;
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
