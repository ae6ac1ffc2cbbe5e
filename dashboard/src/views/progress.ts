// Progress per task prefix from the live updates and the progress report
// (what each prefix still has to do, and which prefixes it feeds), the
// scheduler's recent load, and the newest failure.

import { fetchReport, replaying } from "../api";
import { card, h, link, replace, stateLegend, table } from "../dom";
import { KeyedList } from "../paged";
import { bytes, count, percent, seconds } from "../format";
import { onUpdateThrottled } from "../live";
import { type Poll, poll } from "../poll";
import { history } from "../history";
import type { DashboardUpdate, ErredReport, PrefixStats, ProgressReport, TaskPrefixProgress, TaskStreamRow } from "../types";

const WAITING = 1, QUEUED = 2, NO_WORKER = 3, PROCESSING = 4, MEMORY = 5, ERRED = 6, RELEASED = 0;
const HISTORY = 600; // one minute of points at 100 ms
const MAX_PREFIXES = 200;

function prefixRow(p: TaskPrefixProgress, stats: PrefixStats | undefined): HTMLElement {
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
        stats && Object.keys(stats.dependents).length
          ? ` · feeds ${Object.entries(stats.dependents).sort((a, b) => b[1] - a[1]).slice(0, 3).map(([n, c]) => `${n} (${count(c)})`).join(", ")}`
          : null,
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
  const charts = h("div", { class: "cards" });
  const cluster = h("div", { class: "cards" });
  const failure = h("div");
  const prefixes = h("div", { class: "prefixes" });
  const stream = h("div");
  const prefixNote = h("p", { class: "muted" });
  replace(root, h("h2", null, "Progress"), cluster, charts, failure, stateLegend(), prefixes, prefixNote, h("h3", null, "Recently finished"), stream);

  const finished: TaskStreamRow[] = [];
  let report: ProgressReport | null = null;
  let lastUpdate: DashboardUpdate | null = null;
  const loadReport = (p: Poll) =>
    fetchReport<ProgressReport>("progress")
      .then((r) => {
        if (!p.live) return;
        report = r;
        const queued = Object.values(r.queued).reduce((a, b) => a + b, 0);
        replace(
          cluster,
          card("Submitted", count(r.tasks_submitted)),
          card("Completed", count(r.tasks_completed)),
          card("Worker threads", count(r.total_threads)),
          card("Processing", count(r.totals.processing)),
          card("Queued", count(queued)),
          card("Managed memory", bytes(r.totals.managed_memory_bytes)),
        );
        // Without live updates (a replay without frames) the report's rows stand in.
        if (!lastUpdate) renderPrefixes(r.prefixes);
      })
      .catch((e: Error) => p.live && replace(cluster, h("div", { class: "error" }, e.message)));
  // Rows are rebuilt only for prefixes whose figures changed.
  const rowsOf = new KeyedList<TaskPrefixProgress>(
    prefixes,
    (p) => p.name,
    (p) => JSON.stringify([p, report?.prefix_stats[p.name]?.dependents]),
    (p) => prefixRow(p, report?.prefix_stats[p.name]),
  );
  const renderPrefixes = (list: TaskPrefixProgress[]) => {
    const rows = list.filter((p) => p.state_counts.slice(0, 7).some((n) => n > 0));
    const shown = rows.slice(0, MAX_PREFIXES);
    const more = rows.length - shown.length;
    rowsOf.update(shown);
    const text = !rows.length ? "No tasks yet." : more > 0 ? `${count(more)} more prefixes not shown.` : "";
    if (prefixNote.textContent !== text) prefixNote.textContent = text;
  };
  const render = (u: DashboardUpdate) => {
    lastUpdate = u;
    const points = history.schedulerSeries.items;
    const history_ = points.slice(-HISTORY);
    const last = history_[history_.length - 1];
    const completed = history_.map((p) => p.tasks_completed);
    const throughput = history_.length > 10 ? (completed[completed.length - 1] - completed[completed.length - 11]) : 0;
    replace(
      charts,
      sparkline(history_.map((p) => p.cpu_percent ?? 0), 100, "Scheduler CPU", percent(last?.cpu_percent)),
      sparkline(history_.map((p) => p.memory_bytes), 0, "Scheduler memory", bytes(last?.memory_bytes)),
      sparkline(history_.map((p) => p.ready_tasks), 0, "Ready tasks", count(last?.ready_tasks)),
      h("div", { class: "card" }, h("div", { class: "muted" }, "Tasks done"), h("div", { class: "big" }, count(last?.tasks_completed)),
        h("div", { class: "muted" }, `${count(throughput)} in the last second`)),
    );
    renderPrefixes(u.prefixes);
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

  const reports = poll(2000, loadReport);
  const stop = onUpdateThrottled(
    500,
    (u) => {
      render(u);
      checkErred(u);
    },
    (u) => {
      finished.push(...u.task_stream);
      finished.splice(0, Math.max(0, finished.length - 15));
    },
  );
  return () => {
    reports.stop();
    stop();
  };
}
