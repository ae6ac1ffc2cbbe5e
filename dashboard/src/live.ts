// The live updates: one WebSocket to the scheduler that reconnects after a
// second when it closes, or, in replay mode, a recording played back. A feed
// that stays open but brings nothing is reported as lagging, and one silent
// for long is closed and opened again (a connection can die unnoticed).

import type { DashboardUpdate } from "./types";
import { setReplayBase, webSocketUrl } from "./api";

export type ConnectionState = "connecting" | "open" | "lagging" | "closed" | "replay";

// Updates come every 100 ms.
const LAG_MS = 1000;
const STALL_MS = 10_000;
type Listener = (update: DashboardUpdate) => void;
type StateListener = (state: ConnectionState) => void;

const listeners = new Set<Listener>();
const stateListeners = new Set<StateListener>();
let latest: DashboardUpdate | null = null;
let state: ConnectionState = "connecting";
let lastFrameAt = 0;

export function onUpdate(listener: Listener): () => void {
  listeners.add(listener);
  if (latest) listener(latest);
  return () => listeners.delete(listener);
}

// Renders the newest update at most once per `ms` (the first at once), so
// that views are not rebuilt under the pointer ten times a second; `each`
// still sees every update.
export function onUpdateThrottled(
  ms: number,
  render: Listener,
  each: Listener = () => {},
): () => void {
  let pending: DashboardUpdate | null = null;
  let rendered = false;
  const timer = setInterval(() => {
    if (pending) render(pending);
    pending = null;
  }, ms);
  const stop = onUpdate((u) => {
    each(u);
    if (rendered) pending = u;
    else render(u);
    rendered = true;
  });
  return () => {
    stop();
    clearInterval(timer);
  };
}

export function onConnectionState(listener: StateListener): () => void {
  stateListeners.add(listener);
  listener(state);
  return () => stateListeners.delete(listener);
}

export function latestUpdate(): DashboardUpdate | null {
  return latest;
}

// Milliseconds since the feed last brought an update (or opened).
export function feedAge(): number {
  return performance.now() - lastFrameAt;
}

function setState(next: ConnectionState) {
  if (next === state && next !== "lagging") return;
  state = next;
  for (const l of stateListeners) l(next);
}

function deliver(update: DashboardUpdate) {
  latest = update;
  for (const l of listeners) l(update);
}

let socket: WebSocket | null = null;

function watch() {
  if (!socket || (state !== "open" && state !== "lagging")) return;
  const age = feedAge();
  if (age > STALL_MS) {
    console.log("Dashboard WebSocket silent, reconnecting");
    socket.close();
  } else if (age > LAG_MS) setState("lagging");
}

function connect() {
  setState("connecting");
  const ws = new WebSocket(webSocketUrl());
  socket = ws;
  ws.onopen = () => {
    console.log("Dashboard WebSocket connected");
    lastFrameAt = performance.now();
    setState("open");
  };
  ws.onmessage = (event) => {
    if (typeof event.data !== "string") return;
    lastFrameAt = performance.now();
    if (state === "lagging") setState("open");
    let update: DashboardUpdate;
    try {
      update = JSON.parse(event.data) as DashboardUpdate;
    } catch (error) {
      console.error("Failed to parse dashboard update:", error);
      return;
    }
    deliver(update);
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    console.log("Dashboard WebSocket disconnected, reconnecting...");
    setState("closed");
    setTimeout(connect, 1000);
  };
}

async function readRecording(url: URL): Promise<string> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`API error: ${response.status} ${response.statusText}`);
  // A missing file comes back as the dashboard's own page.
  if ((response.headers.get("content-type") ?? "").startsWith("text/html")) throw new Error(`no recording at ${url}`);
  const raw = new Uint8Array(await response.arrayBuffer());
  // gzip by its magic bytes, whatever the server said about it
  if (raw.length > 2 && raw[0] === 0x1f && raw[1] === 0x8b) {
    const stream = new Blob([raw]).stream().pipeThrough(new DecompressionStream("gzip"));
    return await new Response(stream).text();
  }
  return new TextDecoder().decode(raw);
}

async function replay(address: string) {
  const url = new URL(address, location.href);
  setReplayBase(url);
  setState("replay");
  let frames: DashboardUpdate[] = [];
  try {
    const text = await readRecording(url);
    for (const line of text.split("\n")) {
      if (!line.trim()) continue;
      try {
        frames.push(JSON.parse(line) as DashboardUpdate);
      } catch (error) {
        console.error("Failed to parse dashboard update:", error);
      }
    }
  } catch (error) {
    console.error("Failed to load the recording:", error);
    frames = [];
  }
  let i = 0;
  const step = () => {
    if (i < frames.length) deliver(frames[i++]);
    if (i < frames.length) setTimeout(step, 100);
  };
  step();
}

export function startLive() {
  const params = new URLSearchParams(location.search);
  if (params.has("replay")) replay(params.get("replay") || "./demo-recording.ndjson");
  else {
    connect();
    setInterval(watch, 250);
  }
}
