// The report types that are not made from the C++ records yet (types.ts
// is, and re-exports these): the JSON of the reports under "/api". Only the
// members the dashboard reads are listed.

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

