// Task groups: their counts per state, and the graph between the groups
// that still hold tasks, drawn in columns by dependency depth.

import { fetchReport } from "../api";
import { h, link, replace, stateLegend } from "../dom";
import { PagedTable } from "../paged";
import { type Poll, poll } from "../poll";
import { bytes, count, seconds, shorten, tasks } from "../format";
import type { GroupGraphReport, GroupRow, GroupsReport } from "../types";

const MAX_DRAWN = 400;
const BOX_W = 190, BOX_H = 34, GAP_X = 70, GAP_Y = 14;
// What a box's line of 12 px monospace text holds (0.6 em a character).
const BOX_CHARS = Math.floor((BOX_W - 16) / 7.2);
// A wide graph is drawn smaller, to this much of its size, before it scrolls.
const MIN_FIT = 0.7;
const STATE_CLASS: Record<number, string> = { 0: "released", 1: "waiting", 4: "processing", 5: "memory", 6: "erred" };

function svg(tag: string, attrs: Record<string, string | number>, ...children: (Node | string)[]): SVGElement {
  const el = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  for (const c of children) el.append(c);
  return el;
}

function groupBar(g: GroupRow): HTMLElement {
  const total = g.total || 1;
  const parts: [number, string][] = [
    [g.released, "released"],
    [g.memory, "memory"],
    [g.processing, "processing"],
    [g.queued + g.no_worker, "queued"],
    [g.waiting, "waiting"],
    [g.erred, "erred"],
  ];
  return h(
    "div",
    { class: "stack small", title: parts.map(([n, c]) => `${c}: ${n}`).join(", ") },
    parts.map(([n, c]) => (n > 0 ? h("div", { class: "seg " + c, style: `width:${((n / total) * 100).toFixed(2)}%` }) : null)),
  );
}

function drawGraph(g: GroupGraphReport): Node {
  const n = g.names.length;
  if (!n) return h("p", { class: "muted" }, "No group holds tasks.");
  if (n > MAX_DRAWN) return h("p", { class: "muted" }, `${count(n)} groups: too many to draw.`);
  // Nodes come in topological order, so every dependency has its depth already.
  const depth: number[] = [];
  const rowOf: number[] = [];
  const rows: number[] = [];
  for (let i = 0; i < n; i++) {
    let d = 0;
    for (let k = g.dep_indptr[i]; k < g.dep_indptr[i + 1]; k++) d = Math.max(d, depth[g.dep_indices[k]] + 1);
    depth.push(d);
    rowOf.push(rows[d] ?? 0);
    rows[d] = (rows[d] ?? 0) + 1;
  }
  const x = (i: number) => depth[i] * (BOX_W + GAP_X) + 4;
  const y = (i: number) => rowOf[i] * (BOX_H + GAP_Y) + 4;
  const width = Math.max(...depth) * (BOX_W + GAP_X) + BOX_W + 8;
  const height = Math.max(...rows) * (BOX_H + GAP_Y) + 8;
  const edges: SVGElement[] = [];
  for (let i = 0; i < n; i++) {
    for (let k = g.dep_indptr[i]; k < g.dep_indptr[i + 1]; k++) {
      const d = g.dep_indices[k];
      const x1 = x(d) + BOX_W, y1 = y(d) + BOX_H / 2, x2 = x(i), y2 = y(i) + BOX_H / 2;
      const mid = (x1 + x2) / 2;
      edges.push(svg("path", { d: `M${x1},${y1} C${mid},${y1} ${mid},${y2} ${x2},${y2}`, class: "edge" }));
    }
  }
  const nodes = g.names.map((name, i) =>
    svg(
      "g",
      { transform: `translate(${x(i)},${y(i)})`, class: "node state-" + (STATE_CLASS[g.state[i]] ?? "released") },
      svg("title", {}, `${name}\n${tasks(g.total[i])}` + (g.metadata[i] ? `\n${g.metadata[i]}` : "")),
      svg("rect", { width: BOX_W, height: BOX_H, rx: 6 }),
      svg("text", { x: 8, y: 14 }, shorten(name, BOX_CHARS)),
      svg("text", { x: 8, y: 28, class: "sub" }, tasks(g.total[i])),
    ),
  );
  // The edges as "dependent → dependency" lines, for whoever checks the drawing.
  const drawn: string[] = [];
  for (let i = 0; i < n; i++)
    for (let k = g.dep_indptr[i]; k < g.dep_indptr[i + 1]; k++) drawn.push(`${g.names[i]} → ${g.names[g.dep_indices[k]]}`);
  // Scaled down to the box's width, so that the last column shows whole.
  const picture = svg("svg", { viewBox: `0 0 ${width} ${height}`, class: "group-graph",
    style: `width:100%;max-width:${width}px;min-width:${Math.round(width * MIN_FIT)}px` }, ...edges, ...nodes);
  return h("div", { class: "graph", "data-edges": drawn.join("\n") }, picture);
}

export function mountGroups(root: HTMLElement): () => void {
  const graph = h("div");
  const note = h("p", { class: "muted" });
  // Groups whose tasks have all been forgotten stay in the report, not here.
  const list = new PagedTable<GroupRow>(
    [
      { title: "group", cell: (g) => h("span", { class: "mono", title: g.metadata ?? "" }, g.name) },
      { title: "prefix", cell: (g) => h("span", { class: "nowrap prefix-cell" }, link("/tasks?prefix=" + encodeURIComponent(g.prefix), g.prefix)) },
      { title: "tasks", cell: (g) => count(g.total), numeric: true },
      { title: "", cell: (g) => groupBar(g) },
      { title: "in memory", cell: (g) => bytes(g.memory_bytes), numeric: true },
      { title: "compute time", cell: (g) => seconds(g.cumulative_duration), numeric: true },
      { title: "example", cell: (g) => link("/tasks/" + encodeURIComponent(g.example_key), g.example_key) },
    ],
    (g) => JSON.stringify(g),
    50,
    "No group holds tasks.",
  );
  const error = h("div");
  replace(root, h("h2", null, "Task groups"), graph, stateLegend(), error, note, list.el);
  let drawn = "";
  const load = (p: Poll) =>
    Promise.all([
    fetchReport<GroupGraphReport>("groups/graph")
      .then((g) => {
        const signature = JSON.stringify({ ...g, timestamp_ms: 0 });
        if (!p.live || signature === drawn) return;
        drawn = signature;
        replace(graph, drawGraph(g));
      })
      .catch((e: Error) => {
        drawn = "";
        if (p.live) replace(graph, h("div", { class: "error" }, e.message));
      }),
    fetchReport<GroupsReport>("groups")
      .then((r) => {
        if (!p.live) return;
        replace(error);
        const live = r.groups.filter((g) => g.total > 0);
        const hidden = r.groups.length - live.length;
        note.textContent = hidden ? `${count(hidden)} groups without live tasks are not listed.` : "";
        list.update(live);
      })
      .catch((e: Error) => p.live && replace(error, h("div", { class: "error" }, e.message))),
    ]);
  const reports = poll(3000, load);
  return () => reports.stop();
}
