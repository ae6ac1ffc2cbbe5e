// Where time goes: one lane per worker thread with the phases of every
// finished task (compute coloured by prefix, transfer, disk, deserialize),
// and lanes of spans below: the scheduler's and the clients' from the live
// updates (open client phases run to now), the workers' from the spans
// report. Follows the present; drag to look back, wheel to zoom.

import { fetchReport, replaying } from "../api";
import { h, replace } from "../dom";
import { count, seconds } from "../format";
import { history, keyPrefix, nameColour } from "../history";
import { latestUpdate } from "../live";
import type { SpanInfo, SpansReport } from "../types";

const LABEL_W = 230;
const ROW_H = 16;
const LANE_GAP = 4;
const MAX_SUBROWS = 6;
const ACTION_COLOURS: Record<string, string> = {
  transfer: "#d0402f",
  disk: "#e0a526",
  deserialize: "#8d877d",
  erred: "#a11",
};

interface Bar {
  start: number;
  stop: number;
  colour: string;
  label: string;
  open?: boolean;
}

interface Lane {
  name: string;
  kind: "thread" | "spans";
  bars: Bar[];
}

// Spans overlap (they nest): packed greedily into sub-rows.
function pack(bars: Bar[]): Bar[][] {
  const rows: Bar[][] = [];
  const ends: number[] = [];
  for (const b of [...bars].sort((a, c) => a.start - c.start)) {
    let r = ends.findIndex((end) => end <= b.start);
    if (r < 0) r = rows.length < MAX_SUBROWS ? rows.length : MAX_SUBROWS - 1;
    (rows[r] ??= []).push(b);
    ends[r] = Math.max(ends[r] ?? 0, b.stop);
  }
  return rows.length ? rows : [[]];
}

function spanLabel(name: string, start: number, stop: number, extra = ""): string {
  return `${name} · ${seconds((stop - start) / 1e9)}${extra}`;
}

export function mountTimeline(root: HTMLElement): () => void {
  const follow = h("input", { type: "checkbox", checked: true }) as HTMLInputElement;
  const windowSelect = h("select", null, [10, 30, 60, 300].map((s) => h("option", { value: s }, `last ${s} s`))) as HTMLSelectElement;
  windowSelect.value = "30";
  const info = h("span", { class: "muted" });
  const canvas = h("canvas", { class: "timeline-canvas" }) as HTMLCanvasElement;
  const tip = h("div", { class: "tip" });
  const box = h("div", { class: "canvas-box timeline-box" }, canvas, tip);
  const message = h("div");
  replace(
    root,
    h("h2", null, "Task stream and spans"),
    h("div", { class: "filters" }, h("label", null, follow, " follow"), windowSelect, info),
    message,
    box,
  );

  let workerSpans: SpanInfo[] = [];
  let spansNote = "";
  let span = Number(windowSelect.value) * 1e9; // visible nanoseconds
  let end = 0; // right edge, ns since the epoch
  let hits: { x: number; y: number; w: number; h: number; label: string }[] = [];
  let stopped = false;
  // Thread ids are the workers' own hashes: numbered per worker instead,
  // in the order they first show.
  const numbers = new Map<string, Map<number, number>>();

  // The newest time the data knows, on the scheduler's clock.
  const present = (): number => {
    let t = 0;
    const series = history.schedulerSeries.items;
    if (series.length) t = series[series.length - 1].timestamp_ns;
    const rows = history.taskStream.items;
    for (let i = rows.length - 1; i >= Math.max(0, rows.length - 200); i--) {
      for (const s of rows[i].startstops) t = Math.max(t, s.stop_ns);
    }
    return t || Date.now() * 1e6;
  };

  const lanes = (from: number, to: number): Lane[] => {
    const threads = new Map<string, Lane>();
    for (const row of history.taskStream.items) {
      let inside = false;
      for (const s of row.startstops) if (s.stop_ns >= from && s.start_ns <= to) inside = true;
      if (!inside) continue;
      let ids = numbers.get(row.worker);
      if (!ids) numbers.set(row.worker, (ids = new Map()));
      if (!ids.has(row.thread_id)) ids.set(row.thread_id, ids.size + 1);
      const name = `${row.worker} · thread ${ids.get(row.thread_id)}`;
      let lane = threads.get(name);
      if (!lane) threads.set(name, (lane = { name, kind: "thread", bars: [] }));
      const prefix = keyPrefix(row.key);
      for (const s of row.startstops) {
        const colour = row.erred && s.action === "compute" ? ACTION_COLOURS.erred : ACTION_COLOURS[s.action] ?? nameColour(prefix);
        lane.bars.push({
          start: s.start_ns, stop: s.stop_ns, colour,
          label: `${row.key} · ${s.action} · ${seconds((s.stop_ns - s.start_ns) / 1e9)}` + (row.erred ? " · erred" : ""),
        });
      }
    }
    const out = [...threads.values()].sort((a, b) => a.name.localeCompare(b.name, "en", { numeric: true }));

    const scheduler: Bar[] = [];
    for (const s of history.schedulerSpans.items) {
      if (s.stop_ns < from || s.start_ns > to) continue;
      scheduler.push({ start: s.start_ns, stop: s.stop_ns, colour: nameColour(s.name), label: spanLabel("scheduler." + s.name, s.start_ns, s.stop_ns, s.count != null ? ` · ${count(s.count)}` : "") });
    }
    const client: Bar[] = [];
    for (const s of history.clientSpans.items) {
      if (s.stop_ns < from || s.start_ns > to) continue;
      client.push({ start: s.start_ns, stop: s.stop_ns, colour: nameColour(s.name), label: spanLabel("client." + s.name, s.start_ns, s.stop_ns, s.keys?.length ? ` · ${s.keys[0]}` : "") });
    }
    const now = present();
    for (const p of latestUpdate()?.active_client_phases ?? []) {
      if (p.start_ns > to) continue;
      client.push({ start: p.start_ns, stop: now, open: true, colour: nameColour(p.name), label: `${p.client}: ${p.name} (open) · ${seconds((now - p.start_ns) / 1e9)}` + (p.key ? ` · ${p.key}` : "") });
    }
    if (scheduler.length) out.push({ name: "scheduler spans", kind: "spans", bars: scheduler });
    if (client.length) out.push({ name: "client spans", kind: "spans", bars: client });
    const byWorker = new Map<string, Bar[]>();
    for (const s of workerSpans) {
      if (s.end_ns < from || s.start_ns > to) continue;
      const lane = s.worker === "scheduler" ? "spans of the scheduler process" : `${s.worker} spans`;
      let bars = byWorker.get(lane);
      if (!bars) byWorker.set(lane, (bars = []));
      bars.push({ start: s.start_ns, stop: s.end_ns, colour: nameColour(s.name), label: spanLabel(s.name, s.start_ns, s.end_ns, s.keys.length ? ` · ${s.keys[0]}` : "") });
    }
    for (const [name, bars] of [...byWorker].sort()) out.push({ name, kind: "spans", bars });
    return out;
  };

  const draw = () => {
    if (stopped) return;
    if (follow.checked) end = present();
    const from = end - span, to = end;
    const all = lanes(from, to);
    const packed = all.map((l) => (l.kind === "spans" ? pack(l.bars) : [l.bars]));
    const height = Math.max(80, packed.reduce((a, p) => a + p.length * ROW_H + LANE_GAP, 0) + 24);
    const dpr = devicePixelRatio || 1;
    const width = box.clientWidth || 800;
    box.style.height = `${Math.min(height, 4000)}px`;
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
    canvas.style.height = `${height}px`;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const style = getComputedStyle(document.documentElement);
    const text = style.getPropertyValue("--text").trim() || "#222";
    const muted = style.getPropertyValue("--muted").trim() || "#777";
    const line = style.getPropertyValue("--line").trim() || "#ddd";
    const plot = Math.max(50, width - LABEL_W - 8);
    const xOf = (t: number) => LABEL_W + ((t - from) / span) * plot;

    // Time axis: a tick every "nice" step.
    ctx.font = '11px "IBM Plex Mono", monospace';
    ctx.fillStyle = muted;
    ctx.strokeStyle = line;
    const stepS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300].find((s) => (span / 1e9) / s <= 10) ?? 600;
    for (let t = Math.ceil(from / (stepS * 1e9)) * stepS * 1e9; t <= to; t += stepS * 1e9) {
      const x = xOf(t);
      ctx.beginPath();
      ctx.moveTo(x, 14);
      ctx.lineTo(x, height);
      ctx.stroke();
      ctx.fillText(`-${((to - t) / 1e9).toFixed(stepS < 1 ? 1 : 0)} s`, x + 2, 10);
    }
    hits = [];
    let y = 18;
    let bars = 0;
    all.forEach((lane, li) => {
      const rows = packed[li];
      ctx.fillStyle = lane.kind === "thread" ? text : muted;
      ctx.fillText(lane.name.length > 34 ? "…" + lane.name.slice(-33) : lane.name, 4, y + ROW_H - 4);
      rows.forEach((row, r) => {
        const top = y + r * ROW_H + 1;
        for (const b of row) {
          const x0 = Math.max(LABEL_W, xOf(b.start));
          const x1 = Math.min(LABEL_W + plot, xOf(b.stop));
          if (x1 < LABEL_W || x0 > LABEL_W + plot) continue;
          const w = Math.max(1, x1 - x0);
          ctx.globalAlpha = b.open ? 0.55 : 1;
          ctx.fillStyle = b.colour;
          ctx.fillRect(x0, top, w, ROW_H - 3);
          hits.push({ x: x0, y: top, w, h: ROW_H - 3, label: b.label });
          bars++;
        }
      });
      ctx.globalAlpha = 1;
      y += rows.length * ROW_H + LANE_GAP;
      ctx.strokeStyle = line;
      ctx.beginPath();
      ctx.moveTo(0, y - LANE_GAP / 2);
      ctx.lineTo(width, y - LANE_GAP / 2);
      ctx.stroke();
    });
    canvas.dataset.lanes = all.map((l) => l.name).join("\n");
    canvas.dataset.bars = String(bars);
    replace(
      info,
      `${count(all.filter((l) => l.kind === "thread").length)} worker threads · ${count(bars)} bars in view` + spansNote,
    );
    replace(message, all.length ? null : h("p", { class: "muted" }, "Nothing has run in this window yet."));
  };

  const loadSpans = () => {
    if (stopped) return;
    const from = Math.max(0, Math.floor(end - span));
    const q = new URLSearchParams({ limit: "5000" });
    if (!replaying() && from > 0) q.set("start_ns", String(from));
    fetchReport<SpansReport>("spans?" + q.toString())
      .then((r) => {
        // The scheduler's own and the clients' spans come with the live updates.
        workerSpans = r.spans.filter((s) => !(s.worker === "scheduler" && /^(scheduler|client)\./.test(s.name)));
        spansNote = ` · spans from ${count(r.workers_responded)} of ${count(r.workers_queried)} workers`;
      })
      .catch((e: Error) => (spansNote = ` · spans: ${e.message}`));
  };

  // Looking around.
  let drag: { x: number } | null = null;
  canvas.addEventListener("mousedown", (e) => {
    drag = { x: e.clientX };
    follow.checked = false;
  });
  const move = (e: MouseEvent) => {
    if (drag) {
      const plot = Math.max(50, (box.clientWidth || 800) - LABEL_W - 8);
      end -= ((e.clientX - drag.x) / plot) * span;
      drag.x = e.clientX;
      draw();
      return;
    }
    if (e.target !== canvas) return;
    const r = canvas.getBoundingClientRect();
    const mx = e.clientX - r.left, my = e.clientY - r.top;
    const hit = hits.find((b) => mx >= b.x && mx <= b.x + b.w && my >= b.y && my <= b.y + b.h);
    if (!hit) {
      tip.style.display = "none";
      return;
    }
    replace(tip, h("div", { class: "mono" }, hit.label));
    tip.style.display = "block";
    tip.style.left = `${mx + 14}px`;
    tip.style.top = `${my + 14}px`;
  };
  const up = () => (drag = null);
  addEventListener("mousemove", move);
  addEventListener("mouseup", up);
  canvas.addEventListener("mouseleave", () => (tip.style.display = "none"));
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    span = Math.min(1800e9, Math.max(0.5e9, span * Math.exp(e.deltaY * 0.0015)));
    draw();
  }, { passive: false });
  windowSelect.addEventListener("change", () => {
    span = Number(windowSelect.value) * 1e9;
    draw();
  });
  follow.addEventListener("change", draw);

  end = present();
  loadSpans();
  draw();
  const timer = setInterval(() => follow.checked && draw(), 250);
  const spanTimer = setInterval(loadSpans, 2000);
  return () => {
    stopped = true;
    clearInterval(timer);
    clearInterval(spanTimer);
    removeEventListener("mousemove", move);
    removeEventListener("mouseup", up);
  };
}
