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

export const history = {
  taskStream: new StreamStore(),
  activity: new ActivityBuckets(1_200), // ten minutes of half-second buckets
  schedulerSpans: new Recent<SchedulerSpanRow>(20_000),
  clientSpans: new Recent<ClientSpanRow>(20_000),
  schedulerSeries: new Recent<SchedulerTimeseriesPoint>(6_000),
  clientSeries: new Recent<ClientMetricsPoint>(6_000),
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
    history.taskStream.push(u.task_stream ?? []);
    history.activity.push(u.worker_activity ?? []);
    history.schedulerSpans.push(u.scheduler_stream ?? []);
    history.clientSpans.push(u.client_stream ?? []);
    history.schedulerSeries.push(u.scheduler_timeseries ?? []);
    history.clientSeries.push(u.client_timeseries ?? []);
  });
}

// The prefix of a task key, as the scheduler groups keys: the name of a
// tuple key, without the token that ends a generated name.
export function keyPrefix(key: string): string {
  let name = key;
  const tuple = /^\(\s*['"]([^'"]*)['"]/.exec(key);
  if (tuple) name = tuple[1];
  const words = name.split("-");
  const kept: string[] = [];
  for (const [i, w] of words.entries()) {
    if (i > 0 && (/^[0-9a-f]{8,}$/.test(w) || /^\d+$/.test(w))) break;
    kept.push(w);
  }
  return kept.join("-") || name;
}

// A colour per name, the same for the page's lifetime. The first names of a
// family take the colours of a palette whose entries stand well apart, in
// the order they are first asked for; the rest fall back to a hue from a
// hash of the name.
const PALETTE = [
  "#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#76b7b2", "#9c755f",
  "#ff9da7", "#2f6f6a", "#d37295", "#8cd17d", "#a0cbe8", "#6b4c9a",
];
const assigned = new Map<string, Map<string, string>>();

export function nameColour(name: string, family = ""): string {
  let colours = assigned.get(family);
  if (!colours) assigned.set(family, (colours = new Map()));
  let colour = colours.get(name);
  if (colour === undefined) {
    colour = colours.size < PALETTE.length ? PALETTE[colours.size] : hashColour(name);
    colours.set(name, colour);
  }
  return colour;
}

function hashColour(name: string): string {
  let hash = 2166136261;
  for (let i = 0; i < name.length; i++) hash = Math.imul(hash ^ name.charCodeAt(i), 16777619);
  const hue = (hash >>> 0) % 360;
  return `hsl(${hue} 62% 52%)`;
}
