// What the live updates bring bit by bit (finished executions, activity
// buckets, spans, samples), kept from the moment the page opened, so that a
// view opened later still shows the recent past.

import { ActivityBuckets } from "./activity";
import { onUpdate } from "./live";
import { StreamStore } from "./stream_store";
import type {
  ClientMetricsPoint,
  ClientSpanRow,
  SchedulerSpanRow,
  SchedulerTimeseriesPoint,
} from "./types";

// Bounded list: trimmed in steps, so that a push stays cheap.
export class Recent<T> {
  items: T[] = [];
  constructor(private readonly cap: number) {}

  push(rows: T[]) {
    if (!rows.length) return;
    for (const r of rows) this.items.push(r);
    if (this.items.length > this.cap * 1.25) this.items.splice(0, this.items.length - this.cap);
  }

  clear() {
    this.items = [];
  }
}

// How many finished executions reached the page against how many the
// scheduler counted: a live update carries at most 1,000 of them and drops
// the rest, so under a heavy load the stream is a sample. Running totals
// since the page opened, one entry per update that brought a sample.
export class Coverage {
  private at: number[] = []; // the sample's time, ns
  private completed: number[] = []; // the scheduler's count since the page opened
  private received: number[] = []; // executions the stream brought since then
  private base = -1;
  private got = 0;

  constructor(private readonly cap: number) {}

  // `rows`: the successful executions of one update; `total`: the
  // scheduler's running count of completed tasks with its time, when the
  // update brought a sample.
  push(rows: number, total?: { t: number; completed: number }) {
    this.got += rows;
    if (!total) return;
    if (this.base < 0) {
      // What came before the first count is not compared.
      this.base = total.completed;
      this.got = 0;
    }
    this.at.push(total.t);
    this.completed.push(total.completed - this.base);
    this.received.push(this.got);
    if (this.at.length > this.cap * 1.25) {
      const k = this.at.length - this.cap;
      for (const a of [this.at, this.completed, this.received]) a.splice(0, k);
    }
  }

  // Completed and received between two times (as far back as is known).
  within(from: number, to: number): { completed: number; received: number } {
    const n = this.at.length;
    if (n < 2) return { completed: 0, received: 0 };
    const last = (t: number) => {
      let lo = 0, hi = n;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (this.at[mid] <= t) lo = mid + 1;
        else hi = mid;
      }
      return Math.max(0, lo - 1);
    };
    const i = last(from), j = last(to);
    return { completed: this.completed[j] - this.completed[i], received: this.received[j] - this.received[i] };
  }
}

// Whether the rows received fall short of the completions: more than one in
// a hundred, so that a task counted in one update and sent in the next does
// not make the stream look sampled.
export function sampled(c: { completed: number; received: number }): boolean {
  return c.completed - c.received > Math.max(2, c.completed * 0.01);
}

export const history = {
  taskStream: new StreamStore(),
  activity: new ActivityBuckets(1_200), // ten minutes of half-second buckets
  schedulerSpans: new Recent<SchedulerSpanRow>(20_000),
  clientSpans: new Recent<ClientSpanRow>(20_000),
  schedulerSeries: new Recent<SchedulerTimeseriesPoint>(6_000),
  clientSeries: new Recent<ClientMetricsPoint>(6_000),
  streamCoverage: new Coverage(6_000),
};

let started = false;

export function startHistory() {
  if (started) return;
  started = true;
  // How many executions the task stream keeps whole before folding the
  // oldest (memory against detail).
  const keep = Number(new URLSearchParams(location.search).get("stream_rows"));
  if (keep > 0) history.taskStream.setKeepWhole(keep);
  onUpdate((u) => {
    const rows = u.task_stream ?? [];
    history.taskStream.push(rows);
    const samples = u.scheduler_timeseries ?? [];
    const last = samples[samples.length - 1];
    let done = 0;
    for (const r of rows) if (!r.erred) done++;
    history.streamCoverage.push(done, last && { t: last.timestamp_ns, completed: last.tasks_completed });
    history.activity.push(u.worker_activity ?? []);
    history.schedulerSpans.push(u.scheduler_stream ?? []);
    history.clientSpans.push(u.client_stream ?? []);
    history.schedulerSeries.push(u.scheduler_timeseries ?? []);
    history.clientSeries.push(u.client_timeseries ?? []);
  });
}
