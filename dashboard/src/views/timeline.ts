// Where time goes: one lane per worker thread with the phases of every
// finished task (compute coloured by prefix, transfer, disk, deserialize),
// and lanes of spans below: the scheduler's and the clients' from the live
// updates (open client phases run to now), the workers' from the spans
// report. Follows the present; drag to look back, wheel to zoom.
//
// Drawn at the screen's resolution: bars narrower than a pixel add their
// busy time to the pixel's column, which is filled in proportion, so the
// cost of a frame follows the pixels, not the tasks.

import { fetchReport, replaying } from "../api";
import { h, replace } from "../dom";
import { count, seconds, tasks } from "../format";
import { history, sampled } from "../history";
import { blend, inkOn, nameColour } from "../names";
import { latestUpdate } from "../live";
import { PixelLayer } from "../pixels";
import { type Poll, poll } from "../poll";
import { ACTION_COLOURS, type Bars, type Lane } from "../stream_store";
import type { ClientSpanRow, SchedulerSpanRow, SpanInfo, SpansReport } from "../types";
import { LaneColumns } from "./lane_columns";
import { pack, SortedSpans, type Span, spanOf, spanOrder } from "./span_rows";

const LABEL_W = 230;
const ROW_H = 16;
const LABEL_CHARS = 34; // what the label column holds; a longer name keeps its end
const LANE_GAP = 4;
const MIN_LABEL_PX = 48; // a span bar this wide carries its name
const OPEN_ALPHA = 0.55; // an open client phase, lighter than the finished

// What the last frame put where, for pointing.
interface Placed {
  name: string;
  top: number;
  bottom: number;
  lane?: Lane;
  worker?: string; // a worker's lanes, for its erred marks
  spans?: { rows: Span[][]; short: Span[] }; // a span lane's rows as drawn
}

// A span per source row, made once: the rows stay while they are held, and
// a frame that made them anew would leave tens of thousands to collect.
const made = new WeakMap<object, Span>();
function spanOnce(row: object, name: string, start: number, stop: number, extra: () => string): Span {
  const s = spanOf(name, start, stop, extra);
  made.set(row, s);
  return s;
}

const spanColour = (s: Span) => (s.colour ??= nameColour(s.name, "span"));

// The span lanes of the live updates, sorted once as they arrive, for the
// page's lifetime: a view opened again does not sort them all anew.
const schedulerSpans = new SortedSpans<SchedulerSpanRow>((s) =>
  made.get(s) ?? spanOnce(s, "scheduler." + s.name, s.start_ns, s.stop_ns, () => (s.count != null ? ` · ${count(s.count)}` : "")));
const clientSpans = new SortedSpans<ClientSpanRow>((s) =>
  made.get(s) ?? spanOnce(s, "client." + s.name, s.start_ns, s.stop_ns, () => (s.keys?.length ? ` · ${s.keys[0]}` : "")));

const byName = new Intl.Collator("en", { numeric: true }).compare;

// Rectangles gathered per colour, filled with one path each.
class Batches {
  private rects = new Map<string, number[]>();
  add(colour: string, x: number, y: number, w: number, hgt: number) {
    let r = this.rects.get(colour);
    if (!r) this.rects.set(colour, (r = []));
    r.push(x, y, w, hgt);
  }
  fill(ctx: CanvasRenderingContext2D, alpha = 1) {
    ctx.globalAlpha = alpha;
    for (const [colour, r] of this.rects) {
      ctx.fillStyle = colour;
      ctx.beginPath();
      for (let i = 0; i < r.length; i += 4) ctx.rect(r[i], r[i + 1], r[i + 2], r[i + 3]);
      ctx.fill();
    }
    ctx.globalAlpha = 1;
    this.rects.clear();
  }
}

export function mountTimeline(root: HTMLElement): () => void {
  const store = history.taskStream;
  const follow = h("input", { type: "checkbox", checked: true }) as HTMLInputElement;
  const windowSelect = h("select", null, [10, 30, 60, 300].map((s) => h("option", { value: s }, `last ${s} s`))) as HTMLSelectElement;
  windowSelect.value = "30";
  const info = h("span", { class: "muted" });
  const legend = h("div", { class: "legend" });
  const canvas = h("canvas", { class: "timeline-canvas" }) as HTMLCanvasElement;
  const tip = h("div", { class: "tip" });
  const box = h("div", { class: "canvas-box timeline-box" }, canvas, tip);
  const message = h("div");
  replace(
    root,
    h("h2", null, "Task stream and spans"),
    h("div", { class: "filters" }, h("label", null, follow, " follow"), windowSelect, info),
    legend,
    message,
    box,
  );

  let workerLanes: [string, SortedSpans<SpanInfo>][] = []; // by name
  let spansNote = "";
  let span = Number(windowSelect.value) * 1e9; // visible nanoseconds
  let end = 0; // right edge, ns since the epoch
  let placed: Placed[] = [];
  let lastFrom = 0;
  let stopped = false;
  let frame = 0;
  let legendKey = "";
  // Each lane's pixel columns, kept from frame to frame.
  let columns = new WeakMap<Lane, LaneColumns>();
  let base = new Float32Array(0); // the stacked height per column of one lane
  const layer = new PixelLayer();

  // The newest time the data knows, on the scheduler's clock.
  const present = (): number => {
    let t = store.newest;
    const series = history.schedulerSeries.items;
    if (series.length) t = Math.max(t, series[series.length - 1].timestamp_ns);
    return t || Date.now() * 1e6;
  };

  const visible = (b: Bars, from: number, to: number): boolean => {
    for (let i = b.firstReaching(from); i < b.n && b.start[i] <= to; i++) if (b.stop[i] >= from) return true;
    return false;
  };

  const spanLanes = (from: number, to: number): [string, Span[]][] => {
    schedulerSpans.update(history.schedulerSpans.items);
    clientSpans.update(history.clientSpans.items);
    const scheduler = schedulerSpans.window(from, to);
    const client = clientSpans.window(from, to);
    const now = present();
    for (const p of latestUpdate()?.active_client_phases ?? []) {
      if (p.start_ns > to) continue;
      const open: Span = { start: p.start_ns, stop: now, open: true, name: p.name,
        detail: () => `${p.client}: ${p.name} (open) · ${seconds((now - p.start_ns) / 1e9)}` + (p.key ? ` · ${p.key}` : "") };
      // In its place among the finished ones: few are open at once.
      let lo = 0, hi = client.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (spanOrder(client[mid], open) <= 0) lo = mid + 1;
        else hi = mid;
      }
      client.splice(lo, 0, open);
    }
    const out: [string, Span[]][] = [];
    if (scheduler.length) out.push(["scheduler spans", scheduler]);
    if (client.length) out.push(["client spans", client]);
    for (const [name, sorted] of workerLanes) {
      const list = sorted.window(from, to);
      if (list.length) out.push([name, list]);
    }
    return out;
  };

  const draw = () => {
    frame = 0;
    if (stopped) return;
    if (follow.checked) end = present();
    const from = end - span, to = end;
    lastFrom = from;
    const width = box.clientWidth || 800;
    const plot = Math.max(50, width - LABEL_W - 8);
    const pxPerNs = plot / span;
    const xOf = (t: number) => LABEL_W + (t - from) * pxPerNs;

    // The lanes in view, by worker and thread; a worker's erred marks go
    // over its lanes, or on a row of the worker's own when none shows.
    const threads = [...store.lanes.values()].filter((l) => visible(l.bars, from, to));
    const marks = store.erred.filter((m) => m.t >= from && m.t <= to);
    const workers = new Set(threads.map((l) => l.worker));
    const markOnly = [...new Set(marks.map((m) => m.worker))].filter((w) => !workers.has(w));
    threads.sort((a, b) => byName(a.worker, b.worker) || a.thread - b.thread);
    const spans = spanLanes(from, to).map(([name, list]) => ({ name, ...pack(list, xOf) }));
    const height = Math.max(80, 24 + (threads.length + markOnly.length) * (ROW_H + LANE_GAP)
      + spans.reduce((a, s) => a + s.rows.length * ROW_H + LANE_GAP, 0));

    const dpr = devicePixelRatio || 1;
    box.style.height = `${Math.min(height, 4000)}px`;
    if (canvas.width !== Math.round(width * dpr) || canvas.height !== Math.round(height * dpr)) {
      canvas.width = Math.round(width * dpr);
      canvas.height = Math.round(height * dpr);
      canvas.style.height = `${height}px`;
    }
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const style = getComputedStyle(document.documentElement);
    const text = style.getPropertyValue("--text").trim() || "#222";
    const muted = style.getPropertyValue("--muted").trim() || "#777";
    const line = style.getPropertyValue("--line").trim() || "#ddd";
    const panel = style.getPropertyValue("--panel").trim() || "#fff";
    ctx.font = '11px "IBM Plex Mono", monospace';
    const charW = ctx.measureText("m").width || 7;

    // Time axis: a tick every "nice" step.
    ctx.fillStyle = muted;
    ctx.strokeStyle = line;
    ctx.lineWidth = 1;
    const stepS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300].find((s) => (span / 1e9) / s <= 10) ?? 600;
    ctx.beginPath();
    for (let t = Math.ceil(from / (stepS * 1e9)) * stepS * 1e9; t <= to; t += stepS * 1e9) {
      const x = Math.round(xOf(t)) + 0.5;
      ctx.moveTo(x, 14);
      ctx.lineTo(x, height);
      ctx.fillText(`-${((to - t) / 1e9).toFixed(stepS < 1 ? 1 : 0)} s`, x + 2, 10);
    }
    ctx.stroke();

    const labels: [string, number, string][] = [];
    const separators: number[] = [];
    placed = [];
    let y = 18;
    let drawnBars = 0;
    let drawnTasks = 0;
    const workerRows = new Map<string, [number, number]>();

    // Thread lanes, in device pixels on a layer of their own, from each
    // lane's columns (kept from frame to frame).
    const plotD = Math.round(plot * dpr);
    const nsPerDpx = span / plotD;
    layer.reset(plotD, (y + threads.length * (ROW_H + LANE_GAP)) * dpr);
    const pixel = store.colours.map((c) => layer.colour(c));
    const used = new Uint8Array(pixel.length);
    if (base.length !== plotD) base = new Float32Array(plotD);
    const buf = layer.buf;
    let refilled = 0;
    for (const lane of threads) {
      let cols = columns.get(lane);
      if (!cols) columns.set(lane, (cols = new LaneColumns()));
      cols.update(lane.bars, store.compute, nsPerDpx, plotD, from);
      refilled += cols.refilled;
      const bottom = Math.round((y + ROW_H - 2) * dpr), hgt = Math.round((ROW_H - 3) * dpr);
      for (let c = 0; c < plotD; c++) {
        drawnTasks += cols.tasks[c];
        drawnBars += cols.phases[c];
      }
      for (const w of cols.wide) {
        const x0 = w.start / nsPerDpx - cols.first, x1 = w.stop / nsPerDpx - cols.first;
        if (x1 < 0 || x0 > plotD) continue;
        used[w.colour] = 1;
        // A folded bar as tall as it was busy.
        const len = w.stop - w.start;
        const f = w.whole || len <= 0 ? 1 : Math.min(1, w.busy / len);
        layer.rect(Math.round(Math.max(0, x0)), bottom - Math.max(1, Math.round(hgt * f)), Math.round(Math.min(plotD, x1)), bottom, pixel[w.colour]);
      }
      // Pixel columns, stacked per colour as high as the thread was busy.
      base.fill(0);
      cols.busy.forEach((col, colour) => {
        if (!col) return;
        const p = pixel[colour];
        for (let c = 0; c < plotD; c++) {
          const v = col[c];
          if (v <= 0) continue;
          used[colour] = 1;
          const ph = Math.max(1, Math.round(Math.min(1, v / nsPerDpx) * hgt));
          const at = bottom - base[c];
          const top = Math.max(bottom - hgt, at - ph);
          for (let r = top; r < at; r++) buf[r * plotD + c] = p;
          base[c] += at - top;
        }
      });
      labels.push([lane.name, y + ROW_H - 4, text]);
      placed.push({ name: lane.name, top: y, bottom: y + ROW_H, lane });
      const rows = workerRows.get(lane.worker);
      workerRows.set(lane.worker, rows ? [rows[0], y + ROW_H] : [y, y + ROW_H]);
      y += ROW_H + LANE_GAP;
      separators.push(y - LANE_GAP / 2);
    }
    layer.drawOnto(ctx, LABEL_W * dpr, 0);
    // How much of the lanes this frame computed anew, and where they end.
    canvas.dataset.refilled = String(refilled);
    canvas.dataset.columns = String(plotD * threads.length);
    canvas.dataset.lanesBottom = String(y);
    for (const worker of markOnly) {
      labels.push([worker, y + ROW_H - 4, muted]);
      placed.push({ name: worker, top: y, bottom: y + ROW_H, worker });
      workerRows.set(worker, [y, y + ROW_H]);
      y += ROW_H + LANE_GAP;
      separators.push(y - LANE_GAP / 2);
    }

    // Erred executions: a mark across the lanes of the worker that ran them.
    ctx.fillStyle = ACTION_COLOURS.erred;
    ctx.beginPath();
    const erredSeen: { key: string; worker: string; lanes: string[] }[] = [];
    for (const m of marks) {
      const rows = workerRows.get(m.worker);
      if (!rows) continue;
      const x = xOf(m.t);
      ctx.rect(x - 1, rows[0] + 1, 2, rows[1] - rows[0] - 3);
      ctx.moveTo(x - 5, rows[0]);
      ctx.lineTo(x + 5, rows[0]);
      ctx.lineTo(x, rows[0] + 6);
      ctx.closePath();
      const row = store.row(m.row);
      if (erredSeen.length < 100) {
        erredSeen.push({ key: row?.key ?? "", worker: m.worker,
          lanes: placed.filter((p) => p.top >= rows[0] && p.bottom <= rows[1]).map((p) => p.lane?.name ?? p.worker ?? "") });
      }
    }
    ctx.fill();

    // Span lanes: packed rows, each bar named when there is room.
    const spanBars = new Batches();
    const openBars = new Batches();
    const names: [string, number, number, string, string][] = []; // text, x, y, ink, the bar's colour
    let hiddenSpans = 0;
    for (const lane of spans) {
      lane.rows.forEach((row, r) => {
        const top = y + r * ROW_H + 1;
        if (row === lane.short) {
          // One tick per pixel and colour: thousands of short spans stay cheap.
          let lastX = -1, lastColour = "";
          for (const s of row) {
            const x = Math.floor(xOf(s.start));
            if (x < LABEL_W || x > LABEL_W + plot) continue;
            drawnBars++;
            const colour = spanColour(s);
            if (x === lastX && colour === lastColour) continue;
            [lastX, lastColour] = [x, colour];
            spanBars.add(colour, x, top + 3, 1, ROW_H - 6);
          }
          return;
        }
        for (const s of row) {
          const x0 = Math.max(LABEL_W, xOf(s.start));
          const x1 = Math.min(LABEL_W + plot, xOf(s.stop));
          if (x1 < LABEL_W || x0 > LABEL_W + plot) continue;
          const w = Math.max(1, x1 - x0);
          const colour = spanColour(s);
          (s.open ? openBars : spanBars).add(colour, x0, top, w, ROW_H - 3);
          drawnBars++;
          if (w >= MIN_LABEL_PX) {
            const fit = Math.floor((w - 6) / charW);
            const short = s.name.replace(/^(scheduler|client)\./, "");
            const alpha = s.open ? OPEN_ALPHA : 1;
            names.push([short.length > fit ? short.slice(0, Math.max(1, fit - 1)) + "…" : short, x0 + 3, top + ROW_H - 6,
              inkOn(colour, alpha, panel), colour + (s.open ? ` ${alpha}` : "")]);
          }
        }
      });
      hiddenSpans += lane.hidden;
      labels.push([lane.hidden ? `${lane.name} (+${count(lane.hidden)})` : lane.name, y + ROW_H - 4, muted]);
      placed.push({ name: lane.name, top: y, bottom: y + lane.rows.length * ROW_H, spans: { rows: lane.rows, short: lane.short } });
      y += lane.rows.length * ROW_H + LANE_GAP;
      separators.push(y - LANE_GAP / 2);
    }
    spanBars.fill(ctx);
    openBars.fill(ctx, OPEN_ALPHA);
    // Each name in black or white, whichever reads on its bar.
    for (const [name, x, ty, ink] of names) {
      ctx.fillStyle = ink;
      ctx.fillText(name, x, ty);
    }
    canvas.dataset.spanNames = JSON.stringify(names.slice(0, 50).map(([name, , , ink, bar]) => {
      const [colour, alpha] = bar.split(" ");
      return { name, ink, bar: blend(colour, alpha ? Number(alpha) : 1, panel) };
    }));

    // Lane names and the lines between lanes.
    ctx.clearRect(0, 16, LABEL_W - 2, height);
    for (const [name, ly, colour] of labels) {
      ctx.fillStyle = colour;
      ctx.fillText(name.length > LABEL_CHARS ? "…" + name.slice(1 - LABEL_CHARS) : name, 4, ly);
    }
    ctx.strokeStyle = line;
    ctx.beginPath();
    for (const sy of separators) {
      ctx.moveTo(0, sy);
      ctx.lineTo(width, sy);
    }
    ctx.stroke();

    canvas.dataset.lanes = [...threads.map((l) => l.name), ...markOnly, ...spans.map((s) => s.name)].join("\n");
    canvas.dataset.bars = String(drawnBars);
    canvas.dataset.tasks = String(drawnTasks);
    canvas.dataset.held = String(store.held);
    canvas.dataset.folded = String(store.folded);
    canvas.dataset.window = String(to - from);
    canvas.dataset.erred = JSON.stringify(erredSeen);
    // The stream brings at most 1,000 executions an update: when fewer came
    // than the scheduler counted, what is drawn is a sample and says so.
    const coverage = history.streamCoverage.within(from, to);
    const isSample = sampled(coverage);
    canvas.dataset.sampled = String(isSample);
    canvas.dataset.completed = String(coverage.completed);
    canvas.dataset.received = String(coverage.received);
    const drawnText = isSample
      ? `${tasks(drawnTasks)} drawn, a sample: of the ${tasks(coverage.completed)} that finished here since ` +
        `the page opened, ${count(coverage.received)} reached it (a live update brings at most 1,000)`
      : `${tasks(drawnTasks)} in view`;
    replace(
      info,
      `${count(threads.length)} worker threads · ` + drawnText +
        (store.folded ? ` · ${count(store.folded)} older tasks folded per 0.1 s` : "") +
        (hiddenSpans ? ` · ${count(hiddenSpans)} overlapping spans not shown` : "") + spansNote,
    );
    describe(used, marks.length > 0);
    replace(message, threads.length || spans.length || marks.length ? null : h("p", { class: "muted" }, "Nothing has run in this window yet."));
  };

  // The colours in view: the prefixes', the phases', the marks.
  const describe = (flags: Uint8Array, erred: boolean) => {
    const used: number[] = [];
    flags.forEach((f, c) => f && used.push(c));
    const shown = used.sort((a, b) => Number(store.isCompute(b)) - Number(store.isCompute(a)) || store.colourNames[a].localeCompare(store.colourNames[b]));
    const key = shown.join(",") + (erred ? "!" : "");
    if (key === legendKey) return;
    legendKey = key;
    replace(
      legend,
      shown.length > 40 ? h("span", { class: "key muted" }, `${count(shown.length - 40)} more colours`) : null,
      shown.slice(0, 40).map((c) => h("span", { class: "key" }, h("i", { style: `background:${store.colours[c]}` }),
        store.isCompute(c) && store.colourNames[c] !== "erred" ? `${store.colourNames[c]} (compute)` : store.colourNames[c])),
      erred ? h("span", { class: "key" }, h("i", { style: `background:${ACTION_COLOURS.erred};width:3px` }), "failed task (on its worker's lanes)") : null,
      h("span", { class: "key muted" }, "bars narrower than a pixel fill it as far as the thread was busy"),
    );
  };

  const redraw = () => {
    if (!frame) frame = requestAnimationFrame(draw);
  };

  const loadSpans = (p: Poll) => {
    const from = Math.max(0, Math.floor(end - span));
    const q = new URLSearchParams({ limit: "5000" });
    if (!replaying() && from > 0) q.set("start_ns", String(from));
    return fetchReport<SpansReport>("spans?" + q.toString())
      .then((r) => {
        if (!p.live) return;
        // The scheduler's own and the clients' spans come with the live updates.
        const byLane = new Map<string, SpanInfo[]>();
        for (const s of r.spans) {
          if (s.worker === "scheduler" && /^(scheduler|client)\./.test(s.name)) continue;
          const lane = s.worker === "scheduler" ? "scheduler process spans" : `${s.worker} spans`;
          let list = byLane.get(lane);
          if (!list) byLane.set(lane, (list = []));
          list.push(s);
        }
        workerLanes = [...byLane].sort((a, b) => a[0].localeCompare(b[0])).map(([lane, rows]) => {
          const sorted = new SortedSpans<SpanInfo>((s) =>
            made.get(s) ?? spanOnce(s, s.name, s.start_ns, s.end_ns, () => (s.keys.length ? ` · ${s.keys[0]}` : "")));
          sorted.update(rows);
          return [lane, sorted];
        });
        spansNote = ` · spans from ${count(r.workers_responded)} of ${count(r.workers_queried)} workers`;
      })
      .catch((e: Error) => (spansNote = ` · spans: ${e.message}`));
  };

  // A lane's whole name, where the label column cut it.
  const laneName = (my: number): string | null => {
    const p = placed.find((q) => my >= q.top && my < q.bottom);
    return p && p.name.length > LABEL_CHARS ? p.name : null;
  };

  // What is under the pointer, from the last frame's layout.
  const pointAt = (mx: number, my: number): string | null => {
    const p = placed.find((q) => my >= q.top && my < q.bottom);
    if (!p) return null;
    const width = box.clientWidth || 800;
    const plot = Math.max(50, width - LABEL_W - 8);
    const t = lastFrom + ((mx - LABEL_W) / plot) * span;
    const slack = (3 * span) / plot;
    if (p.spans) {
      // Found again from the lane's rows: a frame keeps no spot per span.
      const row = p.spans.rows[Math.floor((my - p.top) / ROW_H)] ?? [];
      const xOf = (time: number) => LABEL_W + ((time - lastFrom) / span) * plot;
      const s = row === p.spans.short
        ? row.find((q) => Math.abs(Math.floor(xOf(q.start)) - mx) <= 1)
        : row.find((q) => mx >= Math.max(LABEL_W, xOf(q.start)) - 1 && mx <= Math.max(xOf(q.start) + 1, xOf(q.stop)) + 1);
      return s ? s.detail() : null;
    }
    const worker = p.lane?.worker ?? p.worker;
    const mark = store.erred.find((m) => m.worker === worker && Math.abs(m.t - t) <= slack);
    if (mark) {
      const row = store.row(mark.row);
      return row ? `${row.key} · erred` + (row.exception_text ? ` · ${row.exception_text}` : "") : "a failed task";
    }
    if (!p.lane) return null;
    const b = p.lane.bars;
    let best = -1, bestGap = Infinity;
    for (let i = b.firstReaching(t - slack); i < b.n && b.start[i] <= t + slack; i++) {
      const gap = t < b.start[i] ? b.start[i] - t : t > b.stop[i] ? t - b.stop[i] : 0;
      if (gap <= slack && gap < bestGap) [best, bestGap] = [i, gap];
    }
    if (best < 0) return null;
    const name = store.colourNames[b.colour[best]];
    const row = b.row[best] >= 0 ? store.row(b.row[best]) : undefined;
    if (row) {
      const action = store.isCompute(b.colour[best]) ? "compute" : name;
      return `${row.key} · ${action} · ${seconds((b.stop[best] - b.start[best]) / 1e9)}` + (row.erred ? " · erred" : "");
    }
    return `${count(b.count[best])} × ${name} folded · busy ${seconds(b.busy[best] / 1e9)} of ${seconds((b.stop[best] - b.start[best]) / 1e9)}`;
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
      redraw();
      return;
    }
    if (e.target !== canvas) return;
    const r = canvas.getBoundingClientRect();
    const mx = e.clientX - r.left, my = e.clientY - r.top;
    const label = mx >= LABEL_W ? pointAt(mx, my) : laneName(my);
    if (!label) {
      tip.style.display = "none";
      return;
    }
    replace(tip, h("div", { class: "mono" }, label));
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
    redraw();
  }, { passive: false });
  windowSelect.addEventListener("change", () => {
    span = Number(windowSelect.value) * 1e9;
    redraw();
  });
  follow.addEventListener("change", redraw);

  end = present();
  const reports = poll(2000, loadSpans);
  // In the next frame, not in the task that took down the last view and
  // built this one: each half stays short.
  redraw();
  const timer = setInterval(() => follow.checked && redraw(), 250);
  return () => {
    stopped = true;
    clearInterval(timer);
    reports.stop();
    if (frame) cancelAnimationFrame(frame);
    removeEventListener("mousemove", move);
    removeEventListener("mouseup", up);
    columns = new WeakMap();
  };
}
