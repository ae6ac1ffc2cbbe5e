// The whole task graph on a canvas: tasks in columns by dependency depth,
// coloured by state, kept current from the graph's transitions and redrawn
// whole when the scheduler ingests a new graph. Pan by dragging, zoom with
// the wheel; a click opens the task.
//
// A worker fetches and lays out the graph. A frame touches only what is on
// screen: the tasks in view are written straight into a pixel buffer, the
// edges are clipped to the view and, where thousands share their ends'
// pixels, drawn once.

import { basePath, replaying } from "../api";
import { h, replace } from "../dom";
import { count, tasks } from "../format";
import { latestUpdate, onUpdate } from "../live";
import { PixelLayer } from "../pixels";
import { poll } from "../poll";
import { forEachNodeIn, nodeAt as layoutNodeAt, NODE } from "./graph_layout";
import type { FromWorker, GraphMessage, ToWorker } from "./graph_worker";

const STATE_NAMES = ["released", "waiting", "queued", "no worker", "processing", "memory", "erred", "forgotten"];
const STATE_VARS = ["--released", "--waiting", "--queued", "--queued", "--processing", "--memory", "--erred", "--line"];
const POLL_MS = 1000;
// Edges, and pixels of edges, drawn in one frame at most; beyond, the view
// says so.
const EDGE_BUDGET = Number(new URLSearchParams(location.search).get("graph_edges")) || 20_000;
const EDGE_PIXELS = 2_000_000;
// Edges whose ends on screen fall in the same cells of this many pixels are
// one line: thousands that leave the screen at one place cost one.
const EDGE_CELL = 3;
const MAX_SCALE = 40;
// Edges that would cover more of the screen than this read as a haze: they
// are left out, and the view says how to see them. Edges that only pass by
// tell less, and give way sooner.
const EDGE_HAZE = 0.3;
const PASSING_HAZE = 0.12;

// Who depends on each task: the graph lists each task's dependencies.
function dependentsOf(n: number, depIndptr: Int32Array, depIndices: Int32Array): { indptr: Int32Array; indices: Int32Array } {
  const indptr = new Int32Array(n + 1);
  for (let k = 0; k < depIndices.length; k++) indptr[depIndices[k] + 1]++;
  for (let i = 0; i < n; i++) indptr[i + 1] += indptr[i];
  const fill = indptr.slice(0, n);
  const indices = new Int32Array(depIndices.length);
  for (let i = 0; i < n; i++) for (let k = depIndptr[i]; k < depIndptr[i + 1]; k++) indices[fill[depIndices[k]]++] = i;
  return { indptr, indices };
}

// Liang-Barsky: the part of the segment inside [0, w] x [0, h], into `out`.
// Called for every edge of a frame, so it allocates nothing.
const clip = { t0: 0, t1: 1 };
function clipEdge(p: number, q: number): boolean {
  if (p === 0) return q >= 0;
  const r = q / p;
  if (p < 0) {
    if (r > clip.t1) return false;
    if (r > clip.t0) clip.t0 = r;
  } else {
    if (r < clip.t0) return false;
    if (r < clip.t1) clip.t1 = r;
  }
  return true;
}

function clipToScreen(ax: number, ay: number, bx: number, by: number, w: number, h: number, out: Float64Array): boolean {
  const dx = bx - ax, dy = by - ay;
  clip.t0 = 0;
  clip.t1 = 1;
  if (!clipEdge(-dx, ax) || !clipEdge(dx, w - ax) || !clipEdge(-dy, ay) || !clipEdge(dy, h - ay)) return false;
  out[0] = ax + clip.t0 * dx;
  out[1] = ay + clip.t0 * dy;
  out[2] = ax + clip.t1 * dx;
  out[3] = ay + clip.t1 * dy;
  return true;
}

export function mountGraph(root: HTMLElement): () => void {
  const info = h("span", { class: "muted" }, "Loading the graph…");
  const legend = h("div", { class: "legend" });
  const fit = h("button", null, "Fit") as HTMLButtonElement;
  const canvas = h("canvas", { class: "graph-canvas" }) as HTMLCanvasElement;
  const layer = new PixelLayer(); // the tasks, drawn over the edges
  const tip = h("div", { class: "tip" });
  const box = h("div", { class: "canvas-box" }, canvas, tip);
  const message = h("div");
  const note = h("span", { class: "muted" });
  replace(root, h("h2", null, "Task graph"), h("div", { class: "filters" }, fit, info, note), legend, message, box);

  let shown: GraphMessage | null = null;
  let dependents: { indptr: Int32Array; indices: Int32Array } | null = null;
  let pointed: number | null = null; // the task under the pointer, drawn with its edges
  let scale = 1, tx = 0, ty = 0;
  let stopped = false;
  let frame = 0;
  const api = new URL(`${basePath()}/api/`, location.href).href;

  const key = (i: number) => (shown ? shown.keys.slice(i ? shown.keyEnds[i - 1] : 0, shown.keyEnds[i]) : "");

  const draw = () => {
    frame = 0;
    const dpr = devicePixelRatio || 1;
    const width = box.clientWidth, height = box.clientHeight;
    const W = Math.max(1, Math.round(width * dpr)), H = Math.max(1, Math.round(height * dpr));
    if (canvas.width !== W || canvas.height !== H) {
      canvas.width = W;
      canvas.height = H;
    }
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, W, H);
    if (!shown) return;
    const { layout, state, depIndptr, depIndices } = shown;
    const style = getComputedStyle(document.documentElement);
    const s = scale * dpr, ox = tx * dpr, oy = ty * dpr;
    // The world rectangle on screen.
    const x0 = -tx / scale, y0 = -ty / scale, x1 = (width - tx) / scale, y1 = (height - ty) / scale;
    const n = layout.x.length;

    // The tasks on screen.
    const inView: number[] = [];
    const side = Math.max(1, Math.round(NODE * s));
    forEachNodeIn(layout, x0, y0, x1, y1, (i) => {
      const px = Math.floor(ox + layout.x[i] * s), py = Math.floor(oy + layout.y[i] * s);
      if (px + side > 0 && py + side > 0 && px < W && py < H) inView.push(i);
    });
    const maxZoom = scale >= MAX_SCALE * 0.999;

    // Edges under the tasks, on the same pixel layer, clipped to the screen;
    // those that cross it at the same cells are one line. First the edges
    // that only pass by, as far as their budget goes and left out where
    // they would cover the screen in a haze; over them every edge of the
    // tasks on screen, all of them at the deepest zoom.
    layer.reset(W, H);
    const edges = depIndices.length;
    const half = (NODE / 2) * s;
    const cut = new Float64Array(4);
    const seen = new Set<number>();
    // Draws the edge from dependency `d` to dependent `i`; the pixels it
    // took, 0 when it was off screen or drawn already.
    const edge = (d: number, i: number, colour: number): number => {
      const xi = ox + layout.x[i] * s, yi = oy + layout.y[i] * s + half;
      const xd = ox + layout.x[d] * s + 2 * half, yd = oy + layout.y[d] * s + half;
      if ((xi < 0 && xd < 0) || (xi > W && xd > W) || (yi < 0 && yd < 0) || (yi > H && yd > H)) return 0;
      if (!clipToScreen(xd, yd, xi, yi, W, H, cut)) return 0;
      const h1 = Math.imul(Math.floor(cut[0] / EDGE_CELL), 73856093) ^ Math.imul(Math.floor(cut[1] / EDGE_CELL), 19349663);
      const h2 = Math.imul(Math.floor(cut[2] / EDGE_CELL), 83492791) ^ Math.imul(Math.floor(cut[3] / EDGE_CELL), 2654435761);
      const id = Math.imul(h1, 31) ^ h2;
      if (seen.has(id)) return 0;
      seen.add(id);
      return layer.line(cut[0], cut[1], cut[2], cut[3], colour);
    };
    let drawnEdges = 0, ownCut = false, ownHaze = false, passingLeft = false;
    if (edges) {
      const line = layer.colour(style.getPropertyValue("--muted").trim() || "#888", edges > 5000 ? 0.3 : 0.45);
      if (!dependents || dependents.indptr.length !== n + 1) dependents = dependentsOf(n, depIndptr, depIndices);
      const own = new Uint8Array(n);
      for (const i of inView) own[i] = 1;
      let drawnHere = 0, pixels = 0;
      const over = () => drawnHere >= EDGE_BUDGET || pixels >= EDGE_PIXELS;
      passing: for (let i = 0; i < n; i++) {
        if (own[i]) continue;
        for (let k = depIndptr[i]; k < depIndptr[i + 1]; k++) {
          if (own[depIndices[k]]) continue;
          const p = edge(depIndices[k], i, line);
          if (!p) continue;
          pixels += p;
          drawnHere++;
          if (over()) {
            passingLeft = true;
            break passing;
          }
        }
      }
      if (layer.covered > PASSING_HAZE * W * H) {
        layer.reset(W, H);
        passingLeft = true;
        drawnHere = 0;
      }
      drawnEdges = drawnHere;
      const coveredBefore = layer.covered;
      drawnHere = 0;
      pixels = 0;
      const { indptr, indices } = dependents;
      const ownEdge = (d: number, i: number) => {
        const p = edge(d, i, line);
        if (!p) return;
        pixels += p;
        drawnHere++;
        if (!maxZoom && over()) ownCut = true;
      };
      for (const i of inView) {
        for (let k = depIndptr[i]; k < depIndptr[i + 1] && !ownCut; k++) ownEdge(depIndices[k], i);
        // An edge between two tasks on screen is drawn once, from its dependent.
        for (let k = indptr[i]; k < indptr[i + 1] && !ownCut; k++) if (!own[indices[k]]) ownEdge(i, indices[k]);
        if (ownCut) break;
      }
      ownHaze = !maxZoom && layer.covered - coveredBefore > EDGE_HAZE * W * H;
      if (ownHaze) {
        layer.reset(W, H);
        drawnEdges = drawnHere = 0;
      }
      drawnEdges += drawnHere;
    }
    // The task under the pointer with every edge it has, over the rest.
    if (pointed !== null && pointed < n && dependents) {
      const accent = layer.colour(style.getPropertyValue("--accent").trim() || "#e86e24");
      seen.clear();
      for (let k = depIndptr[pointed]; k < depIndptr[pointed + 1]; k++) edge(depIndices[k], pointed, accent);
      for (let k = dependents.indptr[pointed]; k < dependents.indptr[pointed + 1]; k++) edge(pointed, dependents.indices[k], accent);
    }

    // Tasks: squares over the edges, only those on screen.
    const colours = STATE_VARS.map((v) => layer.colour(style.getPropertyValue(v).trim() || "#999"));
    let drawn = 0;
    for (const i of inView) {
      const px = Math.floor(ox + layout.x[i] * s), py = Math.floor(oy + layout.y[i] * s);
      layer.rect(px, py, px + side, py + side, colours[state[i]] ?? colours[0]);
      drawn++;
    }
    layer.drawOnto(ctx, 0, 0);
    canvas.dataset.drawn = String(drawn);
    canvas.dataset.edges = String(drawnEdges);
    canvas.dataset.zoom = maxZoom ? "max" : String(scale);
    // Whether every edge of the tasks on screen was drawn.
    canvas.dataset.ownEdges = String(!ownCut && !ownHaze);
    // What was left out, and how to see it: at the deepest zoom only edges
    // passing by can be.
    const point = "point at a task to see its edges";
    replace(note, ownHaze
      ? ` · edges too dense to read at this zoom: zoom in, or ${point}`
      : ownCut
      ? ` · ${count(drawnEdges)} edges drawn at this zoom, zoom in for the rest or ${point}`
      : passingLeft
      ? ` · every edge of the ${tasks(inView.length)} in view drawn; edges passing by left out, ${point}`
      : "");
  };
  const redraw = () => {
    if (!frame) frame = requestAnimationFrame(draw);
  };

  const fitView = () => {
    if (!shown) return;
    const width = box.clientWidth || 800, height = box.clientHeight || 500;
    const { width: w, height: hh } = shown.layout;
    scale = Math.min(4, Math.max(0.01, Math.min((width - 20) / w, (height - 20) / hh)));
    tx = (width - w * scale) / 2;
    ty = (height - hh * scale) / 2;
    redraw();
  };

  const describe = () => {
    if (!shown) return;
    const counts = new Array(STATE_NAMES.length).fill(0);
    for (const s of shown.state) counts[s] = (counts[s] ?? 0) + 1;
    replace(
      legend,
      STATE_NAMES.map((name, s) =>
        counts[s] ? h("span", { class: "key" }, h("i", { style: `background:var(${STATE_VARS[s]})` }), `${name} ${count(counts[s])}`) : null,
      ),
    );
    replace(
      info,
      `${tasks(shown.keyEnds.length)} · ${count(shown.depIndices.length)} dependencies · ${count(shown.prefixes)} prefixes · ` +
        `graph generation ${shown.generation}`,
    );
  };

  let worker: Worker | null = null;
  const send = (m: ToWorker) => worker?.postMessage(m);
  if (replaying()) replace(message, h("div", { class: "error" }, "Not available in replay mode"));
  else {
    worker = new Worker(new URL("./graph_worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (event: MessageEvent<FromWorker>) => {
      if (stopped) return;
      const m = event.data;
      if (m.type === "error") {
        replace(message, h("div", { class: "error" }, m.message));
        return;
      }
      if (m.type === "graph") {
        const first = !shown;
        shown = m;
        dependents = null;
        pointed = null;
        replace(message, m.keyEnds.length ? null : h("p", { class: "muted" }, "The scheduler holds no tasks."));
        describe();
        if (first) fitView();
        else redraw();
        return;
      }
      if (shown) {
        shown.state = m.state;
        shown.cursor = m.cursor;
        describe();
        redraw();
      }
    };
    send({ type: "load", api });
  }
  const askChanges = () => send({ type: "poll", api, generation: latestUpdate()?.graph_generation ?? null });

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
    const next = Math.min(MAX_SCALE, Math.max(0.01, scale * factor));
    tx = mx - ((mx - tx) / scale) * next;
    ty = my - ((my - ty) / scale) * next;
    scale = next;
    redraw();
  }, { passive: false });
  const nodeAt = (e: MouseEvent): number | null => {
    if (!shown) return null;
    const r = canvas.getBoundingClientRect();
    const wx = (e.clientX - r.left - tx) / scale, wy = (e.clientY - r.top - ty) / scale;
    return layoutNodeAt(shown.layout, wx, wy, Math.max(0, 2 / scale));
  };
  const hover = (e: MouseEvent) => {
    if (e.target !== canvas || !shown) {
      tip.style.display = "none";
      return;
    }
    const i = nodeAt(e);
    if (i !== pointed) {
      pointed = i;
      redraw();
    }
    if (i === null) {
      tip.style.display = "none";
      canvas.style.cursor = "grab";
      return;
    }
    canvas.style.cursor = "pointer";
    const state = shown.state[i];
    replace(tip, h("div", { class: "mono" }, key(i)),
      h("div", { class: "muted" }, `${STATE_NAMES[state] ?? state} · ${count(shown.depIndptr[i + 1] - shown.depIndptr[i])} dependencies` +
        (dependents ? ` · ${count(dependents.indptr[i + 1] - dependents.indptr[i])} dependents` : "")));
    const b = box.getBoundingClientRect();
    tip.style.display = "block";
    tip.style.left = `${e.clientX - b.left + 14}px`;
    tip.style.top = `${e.clientY - b.top + 14}px`;
  };
  canvas.addEventListener("click", (e) => {
    if (drag?.moved || !shown) return;
    const i = nodeAt(e);
    if (i !== null) location.hash = "#/tasks/" + encodeURIComponent(key(i));
  });
  canvas.addEventListener("mouseleave", () => {
    tip.style.display = "none";
    if (pointed !== null) {
      pointed = null;
      redraw();
    }
  });
  fit.addEventListener("click", fitView);
  const resize = new ResizeObserver(redraw);
  resize.observe(box);

  const polling = poll(POLL_MS, askChanges, false);
  // A new graph shows in the live record before the next poll.
  let generation: number | null = null;
  const stopLive = onUpdate((u) => {
    if (shown && u.graph_generation !== generation) {
      generation = u.graph_generation;
      if (generation !== shown.generation) askChanges();
    }
  });
  return () => {
    stopped = true;
    polling.stop();
    stopLive();
    resize.disconnect();
    worker?.terminate();
    removeEventListener("mousemove", move);
    removeEventListener("mouseup", up);
    if (frame) cancelAnimationFrame(frame);
  };
}
