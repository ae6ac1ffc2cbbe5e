// Progress per task prefix from the live updates, the scheduler's recent
// load, and the newest failure.

import { fetchReport, replaying } from "../api";
import { h, link, replace, table } from "../dom";
import { bytes, count, percent, seconds } from "../format";
import { onUpdateThrottled } from "../live";
import type { DashboardUpdate, ErredReport, SchedulerTimeseriesPoint, TaskPrefixProgress, TaskStreamRow } from "../types";

const WAITING = 1, QUEUED = 2, NO_WORKER = 3, PROCESSING = 4, MEMORY = 5, ERRED = 6, RELEASED = 0;
const HISTORY = 600; // one minute of points at 100 ms

function prefixRow(p: TaskPrefixProgress): HTMLElement {
  const c = p.state_counts;
  const total = c.slice(0, 7).reduce((a, b) => a + b, 0) || 1;
  const done = c[MEMORY] + c[RELEASED];
  const segment = (n: number, cls: string) =>
    n > 0 ? h("div", { class: "seg " + cls, style: `width:${((n / total) * 100).toFixed(2)}%` }) : null;
  return h(
    "div",
    { class: "prefix" },
    h(
      "div",
      { class: "prefix-head" },
      h("span", { class: "prefix-name mono" }, link("/tasks?prefix=" + encodeURIComponent(p.name), p.name)),
      h(
        "span",
        { class: "muted" },
        `${count(done)} / ${count(total)} done`,
        c[ERRED] ? h("span", { class: "erred-text" }, ` · ${count(c[ERRED])} erred`) : null,
        ` · ${bytes(p.memory_bytes)} in memory`,
        p.time_remaining != null && p.time_remaining > 0 ? ` · ~${seconds(p.time_remaining)} of work left` : null,
      ),
    ),
    h(
      "div",
      { class: "stack", title: stateTitle(c) },
      segment(c[RELEASED], "released"),
      segment(c[MEMORY], "memory"),
      segment(c[PROCESSING], "processing"),
      segment(c[QUEUED] + c[NO_WORKER], "queued"),
      segment(c[WAITING], "waiting"),
      segment(c[ERRED], "erred"),
    ),
  );
}

function stateTitle(c: number[]): string {
  const names = ["released", "waiting", "queued", "no worker", "processing", "memory", "erred"];
  return names.map((n, i) => `${n}: ${c[i]}`).join(", ");
}

function sparkline(points: number[], max: number, label: string, text: string): HTMLElement {
  const w = 240, hgt = 40;
  const canvas = h("canvas", { width: w, height: hgt, class: "spark" }) as HTMLCanvasElement;
  const ctx = canvas.getContext("2d");
  if (ctx && points.length > 1) {
    const top = Math.max(max, ...points, 1e-9);
    ctx.strokeStyle = getComputedStyle(document.documentElement).getPropertyValue("--accent").trim() || "#e86e24";
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    points.forEach((v, i) => {
      const x = (i / (HISTORY - 1)) * w + (w - ((points.length - 1) / (HISTORY - 1)) * w);
      const y = hgt - 2 - (v / top) * (hgt - 4);
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    });
    ctx.stroke();
  }
  return h("div", { class: "card spark-card" }, h("div", { class: "muted" }, label), h("div", { class: "big" }, text), canvas);
}

export function mountProgress(root: HTMLElement): () => void {
  const history: SchedulerTimeseriesPoint[] = [];
  const charts = h("div", { class: "cards" });
  const failure = h("div");
  const prefixes = h("div", { class: "prefixes" });
  const stream = h("div");
  replace(root, h("h2", null, "Progress"), charts, failure, prefixes, h("h3", null, "Recently finished"), stream);

  const finished: TaskStreamRow[] = [];
  const render = (u: DashboardUpdate) => {
    const last = history[history.length - 1];
    const completed = history.map((p) => p.tasks_completed);
    const throughput = history.length > 10 ? (completed[completed.length - 1] - completed[completed.length - 11]) : 0;
    replace(
      charts,
      sparkline(history.map((p) => p.cpu_percent ?? 0), 100, "Scheduler CPU", percent(last?.cpu_percent)),
      sparkline(history.map((p) => p.memory_bytes), 0, "Scheduler memory", bytes(last?.memory_bytes)),
      sparkline(history.map((p) => p.ready_tasks), 0, "Ready tasks", count(last?.ready_tasks)),
      h("div", { class: "card" }, h("div", { class: "muted" }, "Tasks done"), h("div", { class: "big" }, count(last?.tasks_completed)),
        h("div", { class: "muted" }, `${count(throughput)} in the last second`)),
    );
    const rows = u.prefixes.filter((p) => p.state_counts.slice(0, 7).some((n) => n > 0));
    replace(prefixes, rows.length ? rows.map(prefixRow) : h("p", { class: "muted" }, "No tasks yet."));
    if (finished.length) {
      const recent = finished.slice(-15).reverse();
      replace(
        stream,
        table(
          ["key", "worker", "compute", ""],
          recent.map((t) => {
            const compute = t.startstops.find((s) => s.action === "compute");
            return [
              link("/tasks/" + encodeURIComponent(t.key), t.key),
              h("span", { class: "mono" }, t.worker),
              compute ? seconds((compute.stop_ns - compute.start_ns) / 1e9) : "–",
              t.erred ? h("span", { class: "erred-text" }, "erred") : "",
            ];
          }),
          [false, false, true, false],
        ),
      );
    }
  };

  let erredShown = -1;
  const checkErred = (u: DashboardUpdate) => {
    const erred = u.prefixes.reduce((a, p) => a + p.state_counts[ERRED], 0);
    if (erred === erredShown || replaying()) return;
    erredShown = erred;
    if (erred === 0) {
      replace(failure);
      return;
    }
    fetchReport<ErredReport>("erred?limit=1")
      .then((r) => {
        const g = r.groups[0];
        replace(
          failure,
          g
            ? h("div", { class: "card error-card" },
                h("div", null, h("strong", null, `${count(r.total)} erred`), ` · ${g.signature} (${count(g.count)}) · e.g. `,
                  link("/tasks/" + encodeURIComponent(g.sample_key), g.sample_key)),
                h("pre", null, g.traceback))
            : null,
        );
      })
      .catch((e: Error) => replace(failure, h("div", { class: "error" }, e.message)));
  };

  return onUpdateThrottled(
    500,
    (u) => {
      render(u);
      checkErred(u);
    },
    (u) => {
      for (const p of u.scheduler_timeseries) history.push(p);
      history.splice(0, Math.max(0, history.length - HISTORY));
      finished.push(...u.task_stream);
      finished.splice(0, Math.max(0, finished.length - 15));
    },
  );
}
