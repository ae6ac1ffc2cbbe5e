// The graph view's fetching and layout, off the page's thread: a graph of
// 10^5 tasks takes longer to parse and lay out than a frame lasts. Keeps the
// report's keys and states and follows its transitions; the page gets typed
// arrays (transferred) and the keys as one text with their ends.

import type { GraphReport, GraphTransitionsReport } from "../types";
import { layoutGraph, type GraphLayout } from "./graph_layout";

export interface GraphMessage {
  type: "graph";
  generation: number;
  cursor: number;
  keys: string; // every key, one after the other
  keyEnds: Int32Array;
  state: Uint8Array;
  depIndptr: Int32Array;
  depIndices: Int32Array;
  prefixes: number;
  layout: GraphLayout;
}

export interface StatesMessage {
  type: "states";
  state: Uint8Array;
  cursor: number;
}

export interface ErrorMessage {
  type: "error";
  message: string;
}

export type FromWorker = GraphMessage | StatesMessage | ErrorMessage;

// From the page: where the reports are, and the live graph generation.
export type ToWorker = { type: "load"; api: string } | { type: "poll"; api: string; generation: number | null };

const RELOAD_GAP_MS = 3000;

let shown: { generation: number; cursor: number; index: Map<string, number>; state: Uint8Array } | null = null;
let busy = false;
let lastLoad = -Infinity;

async function get<T>(url: string): Promise<T> {
  const response = await fetch(url, { headers: { Accept: "application/json" } });
  if (!response.ok) throw new Error(`API error: ${response.status} ${response.statusText}`);
  if ((response.headers.get("content-type") ?? "").startsWith("text/html")) throw new Error("Not available");
  return (await response.json()) as T;
}

function post(message: FromWorker, transfer: Transferable[] = []) {
  (self as unknown as Worker).postMessage(message, transfer);
}

async function load(api: string) {
  lastLoad = performance.now();
  const report = await get<GraphReport>(api + "graph");
  const n = report.keys.length;
  const index = new Map<string, number>();
  const keyEnds = new Int32Array(n);
  let length = 0;
  for (let i = 0; i < n; i++) {
    index.set(report.keys[i], i);
    length += report.keys[i].length;
    keyEnds[i] = length;
  }
  const state = Uint8Array.from(report.state);
  const layout = layoutGraph(report);
  shown = { generation: report.generation, cursor: report.cursor, index, state };
  const message: GraphMessage = {
    type: "graph", generation: report.generation, cursor: report.cursor, keys: report.keys.join(""), keyEnds,
    state: state.slice(), depIndptr: Int32Array.from(report.dep_indptr), depIndices: Int32Array.from(report.dep_indices),
    prefixes: report.prefix_names.length, layout,
  };
  post(message, [message.keyEnds.buffer, message.state.buffer, message.depIndptr.buffer, message.depIndices.buffer,
    layout.x.buffer, layout.y.buffer, layout.bandX.buffer, layout.bandStart.buffer, layout.members.buffer]);
}

// The state changes since the shown report; a new graph or a gap in the
// changes means fetching the graph again.
async function poll(api: string, generation: number | null) {
  if (!shown) return load(api);
  if (generation !== null && generation !== shown.generation) {
    if (performance.now() - lastLoad > RELOAD_GAP_MS) await load(api);
    return;
  }
  const t = await get<GraphTransitionsReport>(api + "graph/transitions?since=" + shown.cursor);
  if (t.dropped) return load(api);
  let unknown = false;
  for (let i = 0; i < t.keys.length; i++) {
    const at = shown.index.get(t.keys[i]);
    if (at === undefined) unknown = true;
    else shown.state[at] = t.states[i];
  }
  shown.cursor = t.cursor;
  if (unknown && performance.now() - lastLoad > RELOAD_GAP_MS) return load(api);
  if (t.keys.length) {
    const state = shown.state.slice();
    post({ type: "states", state, cursor: t.cursor }, [state.buffer]);
  }
}

self.onmessage = (event: MessageEvent<ToWorker>) => {
  const m = event.data;
  if (busy) return; // the next poll comes soon
  busy = true;
  (m.type === "load" ? load(m.api) : poll(m.api, m.generation))
    .catch((e: Error) => post({ type: "error", message: e.message }))
    .finally(() => (busy = false));
};
