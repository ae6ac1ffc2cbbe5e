// The whole task graph on a canvas: tasks in columns by dependency depth,
// coloured by state, kept current from the graph's transitions and redrawn
// whole when the scheduler ingests a new graph. Pan by dragging, zoom with
// the wheel; a click opens the task.

import { fetchReport } from "../api";
import { h, replace } from "../dom";
import { count } from "../format";
import { latestUpdate, onUpdate } from "../live";
import type { GraphReport, GraphTransitionsReport } from "../types";
import { layoutGraph, type GraphLayout, NODE } from "./graph_layout";

const STATE_NAMES = ["released", "waiting", "queued", "no worker", "processing", "memory", "erred", "forgotten"];
const STATE_VARS = ["--released", "--waiting", "--queued", "--queued", "--processing", "--memory", "--erred", "--line"];
const POLL_MS = 1000;
const RELOAD_GAP_MS = 3000;
// Beyond this many edges they are drawn only once zoomed in far enough.
const EDGE_BUDGET = 60_000;

interface Shown {
  report: GraphReport;
  layout: GraphLayout;
  index: Map<string, number>;
}

export function mountGraph(root: HTMLElement): () => void {
  const info = h("span", { class: "muted" }, "Loading the graph…");
  const legend = h("div", { class: "legend" });
  const fit = h("button", null, "Fit") as HTMLButtonElement;
  const canvas = h("canvas", { class: "graph-canvas" }) as HTMLCanvasElement;
  const tip = h("div", { class: "tip" });
  const box = h("div", { class: "canvas-box" }, canvas, tip);
  const message = h("div");
  replace(root, h("h2", null, "Task graph"), h("div", { class: "filters" }, fit, info), legend, message, box);

  let shown: Shown | null = null;
  let scale = 1, tx = 0, ty = 0;
  let stopped = false;
  let loading = false;
  let lastLoad = 0;
  let frame = 0;

  const draw = () => {
    frame = 0;
    const dpr = devicePixelRatio || 1;
    const width = box.clientWidth, height = box.clientHeight;
    if (canvas.width !== Math.round(width * dpr) || canvas.height !== Math.round(height * dpr)) {
      canvas.width = Math.round(width * dpr);
      canvas.height = Math.round(height * dpr);
    }
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    if (!shown) return;
    const { report, layout } = shown;
    const style = getComputedStyle(document.documentElement);
    ctx.setTransform(scale * dpr, 0, 0, scale * dpr, tx * dpr, ty * dpr);
    // The world rectangle on screen, for culling.
    const x0 = -tx / scale, y0 = -ty / scale, x1 = (width - tx) / scale, y1 = (height - ty) / scale;
    const n = report.keys.length;
    const edges = report.dep_indices.length;
    if (edges && (edges <= EDGE_BUDGET || scale >= 0.6)) {
      ctx.strokeStyle = style.getPropertyValue("--muted").trim() || "#888";
      ctx.globalAlpha = edges > 5000 ? 0.18 : 0.4;
      ctx.lineWidth = 1 / scale;
      ctx.beginPath();
      for (let i = 0; i < n; i++) {
        const xi = layout.x[i], yi = layout.y[i] + NODE / 2;
        for (let k = report.dep_indptr[i]; k < report.dep_indptr[i + 1]; k++) {
          const d = report.dep_indices[k];
          const xd = layout.x[d] + NODE, yd = layout.y[d] + NODE / 2;
          if ((xi < x0 && xd < x0) || (xi > x1 && xd > x1) || (yi < y0 && yd < y0) || (yi > y1 && yd > y1)) continue;
          ctx.moveTo(xd, yd);
          ctx.lineTo(xi, yi);
        }
      }
      ctx.stroke();
      ctx.globalAlpha = 1;
    }
    // One path per state: a few fills, whatever the number of tasks.
    const size = Math.max(NODE, 1.2 / scale);
    let drawn = 0;
    for (let s = 0; s < STATE_VARS.length; s++) {
      ctx.fillStyle = style.getPropertyValue(STATE_VARS[s]).trim() || "#999";
      ctx.beginPath();
      for (let i = 0; i < n; i++) {
        if (report.state[i] !== s) continue;
        const x = layout.x[i], y = layout.y[i];
        if (x + size < x0 || x > x1 || y + size < y0 || y > y1) continue;
        ctx.rect(x, y, size, size);
        drawn++;
      }
      ctx.fill();
    }
    canvas.dataset.drawn = String(drawn);
  };
  const redraw = () => {
    if (!frame) frame = requestAnimationFrame(draw);
  };

  const fitView = () => {
    if (!shown) return;
    const width = box.clientWidth || 800, height = box.clientHeight || 500;
    const { width: w, height: hh } = shown.layout;
    scale = Math.min(4, Math.max(0.02, Math.min((width - 20) / w, (height - 20) / hh)));
    tx = (width - w * scale) / 2;
    ty = (height - hh * scale) / 2;
    redraw();
  };

  const describe = () => {
    if (!shown) return;
    const counts = new Array(STATE_NAMES.length).fill(0);
    for (const s of shown.report.state) counts[s] = (counts[s] ?? 0) + 1;
    replace(
      legend,
      STATE_NAMES.map((name, s) =>
        counts[s] ? h("span", { class: "key" }, h("i", { style: `background:var(${STATE_VARS[s]})` }), `${name} ${count(counts[s])}`) : null,
      ),
    );
    const r = shown.report;
    replace(
      info,
      `${count(r.keys.length)} tasks · ${count(r.dep_indices.length)} dependencies · ${count(r.prefix_names.length)} prefixes · ` +
        `graph generation ${r.generation}`,
    );
  };

  const load = () => {
    if (loading || stopped) return;
    loading = true;
    lastLoad = performance.now();
    fetchReport<GraphReport>("graph")
      .then((report) => {
        if (stopped) return;
        const first = !shown;
        const index = new Map<string, number>();
        report.keys.forEach((k, i) => index.set(k, i));
        shown = { report, layout: layoutGraph(report), index };
        replace(message, report.keys.length ? null : h("p", { class: "muted" }, "The scheduler holds no tasks."));
        describe();
        if (first) fitView();
        else redraw();
      })
      .catch((e: Error) => replace(message, h("div", { class: "error" }, e.message)))
      .finally(() => (loading = false));
  };

  // The state changes since the shown report; a new graph or a gap in the
  // changes means fetching the graph again.
  const poll = () => {
    if (stopped || loading || !shown) return;
    const live = latestUpdate();
    const stale = live && live.graph_generation !== shown.report.generation;
    if (stale) {
      if (performance.now() - lastLoad > RELOAD_GAP_MS) load();
      return;
    }
    const since = shown.report.cursor;
    fetchReport<GraphTransitionsReport>("graph/transitions?since=" + since)
      .then((t) => {
        if (stopped || !shown || shown.report.cursor !== since) return;
        if (t.dropped) return load();
        let unknown = false;
        const state = shown.report.state;
        for (let i = 0; i < t.keys.length; i++) {
          const at = shown.index.get(t.keys[i]);
          if (at === undefined) unknown = true;
          else state[at] = t.states[i];
        }
        shown.report.cursor = t.cursor;
        if (unknown && performance.now() - lastLoad > RELOAD_GAP_MS) return load();
        if (t.keys.length) {
          describe();
          redraw();
        }
      })
      .catch(() => {});
  };

  // Panning, zooming and pointing.
  let drag: { x: number; y: number; moved: boolean } | null = null;
  canvas.addEventListener("mousedown", (e) => (drag = { x: e.clientX, y: e.clientY, moved: false }));
  const move = (e: MouseEvent) => {
    if (drag) {
      const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
      if (Math.abs(dx) + Math.abs(dy) > 2) drag.moved = true;
      tx += dx;
      ty += dy;
      drag.x = e.clientX;
      drag.y = e.clientY;
      redraw();
      return;
    }
    hover(e);
  };
  const up = () => setTimeout(() => (drag = null));
  addEventListener("mousemove", move);
  addEventListener("mouseup", up);
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    const r = canvas.getBoundingClientRect();
    const mx = e.clientX - r.left, my = e.clientY - r.top;
    const factor = Math.exp(-e.deltaY * 0.0015);
    const next = Math.min(40, Math.max(0.01, scale * factor));
    tx = mx - ((mx - tx) / scale) * next;
    ty = my - ((my - ty) / scale) * next;
    scale = next;
    redraw();
  }, { passive: false });
  const nodeAt = (e: MouseEvent): number | null => {
    if (!shown) return null;
    const r = canvas.getBoundingClientRect();
    const wx = (e.clientX - r.left - tx) / scale, wy = (e.clientY - r.top - ty) / scale;
    return shown.layout.nodeAt(wx, wy, Math.max(0, 2 / scale));
  };
  const hover = (e: MouseEvent) => {
    if (e.target !== canvas || !shown) {
      tip.style.display = "none";
      return;
    }
    const i = nodeAt(e);
    if (i === null) {
      tip.style.display = "none";
      canvas.style.cursor = "grab";
      return;
    }
    const r = shown.report;
    canvas.style.cursor = "pointer";
    replace(tip, h("div", { class: "mono" }, r.keys[i]),
      h("div", { class: "muted" }, `${STATE_NAMES[r.state[i]] ?? r.state[i]} · ${count(r.dep_indptr[i + 1] - r.dep_indptr[i])} dependencies`));
    const b = box.getBoundingClientRect();
    tip.style.display = "block";
    tip.style.left = `${e.clientX - b.left + 14}px`;
    tip.style.top = `${e.clientY - b.top + 14}px`;
  };
  canvas.addEventListener("click", (e) => {
    if (drag?.moved || !shown) return;
    const i = nodeAt(e);
    if (i !== null) location.hash = "#/tasks/" + encodeURIComponent(shown.report.keys[i]);
  });
  canvas.addEventListener("mouseleave", () => (tip.style.display = "none"));
  fit.addEventListener("click", fitView);
  const resize = new ResizeObserver(redraw);
  resize.observe(box);

  load();
  const timer = setInterval(poll, POLL_MS);
  // A new graph shows in the live record before the next poll.
  const stopLive = onUpdate((u) => {
    if (shown && u.graph_generation !== shown.report.generation && !loading && performance.now() - lastLoad > RELOAD_GAP_MS) load();
  });
  return () => {
    stopped = true;
    clearInterval(timer);
    stopLive();
    resize.disconnect();
    removeEventListener("mousemove", move);
    removeEventListener("mouseup", up);
    if (frame) cancelAnimationFrame(frame);
  };
}
