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
