// The workers from the live updates (activity, memory, CPU, network and
// disk rates), what clients report of themselves, and one worker's tasks.

import { encodeSegment, fetchReport } from "../api";
import { recentBuckets } from "../activity";
import { type Series, stackedChart } from "../charts";
import { PagedTable } from "../paged";
import { bar, card, h, link, replace, table } from "../dom";
import { bytes, clock, count, percent, rate, seconds } from "../format";
import { history } from "../history";
import { nameColour } from "../names";
import { onUpdateThrottled } from "../live";
import { type Poll, poll } from "../poll";
import type { DashboardUpdate, DashboardWorkerRow, ProgressReport, WorkerDetailReport, WorkerTaskRow } from "../types";

// Memory of one worker: what its tasks hold (managed), the rest of the
// process (unmanaged) and, after them, what went to disk (spilled), against
// its total.
function memoryCell(w: DashboardWorkerRow, managed: number | undefined): HTMLElement {
  const total = w.memory_total || 1;
  const held = managed ?? 0;
  const unmanaged = Math.max(0, w.memory_used - held);
  const spilled = Math.max(0, w.spilled_bytes ?? 0);
  const pct = (n: number) => `${Math.min(100, (n / total) * 100).toFixed(2)}%`;
  const hot = w.memory_total > 0 && w.memory_used / w.memory_total > 0.8;
  return h(
    "div",
    { class: "mem", title: `managed ${bytes(managed)}, unmanaged ${bytes(unmanaged)}, spilled ${bytes(spilled)}, total ${bytes(w.memory_total)}` },
    h("div", { class: "nowrap" }, `${bytes(w.memory_used)} / ${bytes(w.memory_total)}`),
    h(
      "div",
      { class: "stack small" + (hot ? " hot" : "") },
      h("div", { class: "seg memory", style: `width:${pct(held)}` }),
      h("div", { class: "seg unmanaged", style: `width:${pct(unmanaged)}` }),
      spilled ? h("div", { class: "seg spilled", style: `width:${pct(spilled)}` }) : null,
    ),
    h(
      "div",
      { class: "muted small-text" },
      h("span", { class: "nowrap" }, managed === undefined ? "managed –" : `managed ${bytes(managed)}`),
      " · ",
      h("span", { class: "nowrap" }, `unmanaged ${bytes(unmanaged)}`),
      spilled ? [" · ", h("span", { class: "nowrap" }, `spilled ${bytes(spilled)}`)] : null,
    ),
  );
}

const MEMORY_LEGEND: [string, string][] = [
  ["memory", "managed"],
  ["unmanaged", "unmanaged"],
  ["spilled", "spilled (on disk)"],
];

function rates(a: number | null, b: number | null): HTMLElement {
  return h("span", null, rate(a), h("br"), h("span", { class: "muted" }, rate(b)));
}

// Cores busy per half second, summed over the cluster: computing (by task
// prefix, the largest prefixes on their own), transferring and on disk.
// The buckets' totals ride on the chart (data-cores, [start s, cores]) for
// whoever checks what it shows.
function activityChart(): HTMLElement {
  const now = history.schedulerSeries.items[history.schedulerSeries.items.length - 1]?.timestamp_ns;
  const buckets = recentBuckets(history.activity.items, now, 240);
  if (!buckets.length) return h("p", { class: "muted" }, "No worker activity recorded yet.");
  const totals = new Map<string, number>();
  for (const b of buckets) for (const [prefix, cores] of b.compute) totals.set(prefix, (totals.get(prefix) ?? 0) + cores);
  const top = [...totals].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([name]) => name);
  const series: Series[] = top.map((name) => ({
    name,
    colour: nameColour(name),
    values: buckets.map((b) => b.compute.get(name) ?? 0),
  }));
  series.push({
    name: "other compute",
    colour: "#9a968e",
    values: buckets.map((b) => [...b.compute].reduce((a, [prefix, cores]) => a + (top.includes(prefix) ? 0 : cores), 0)),
  });
  series.push({ name: "transfer", colour: "#d0402f", values: buckets.map((b) => b.transfer) });
  series.push({ name: "disk", colour: "#e0a526", values: buckets.map((b) => b.disk) });
  const chart = stackedChart(buckets.map((b) => b.start_ns), series.filter((s) => s.values.some((v) => v > 0)), { unit: " cores" });
  chart.dataset.cores = JSON.stringify(buckets.map((b, i) => [b.start_ns / 1e9, +series.reduce((a, s) => a + s.values[i], 0).toFixed(3)]));
  return chart;
}

// What the clients report of themselves: their samples and open phases.
function clientsSection(u: DashboardUpdate): HTMLElement {
  const latest = u.latest_client_metric;
  const samples = history.clientSeries.items.slice(-600);
  const phases = u.active_client_phases ?? [];
  if (!latest && !samples.length && !phases.length) return h("p", { class: "muted" }, "No client reports samples or phases.");
  return h(
    "div",
    null,
    h(
      "div",
      { class: "cards" },
      latest ? card("Client CPU", percent(latest.cpu_percent)) : null,
      latest ? card("Client memory", bytes(latest.memory_bytes)) : null,
      latest ? card("Latest sample", clock(latest.timestamp_ns)) : null,
      card("Open phases", count(phases.length)),
    ),
    samples.length > 1
      ? stackedChart(samples.map((p) => p.timestamp_ns), [{ name: "client CPU %", colour: "#3a7bd5", values: samples.map((p) => p.cpu_percent ?? 0) }], { height: 80, unit: " %" })
      : null,
    phases.length
      ? table(
          ["client", "phase", "started", "open for", "key", "details"],
          phases.map((p) => [
            h("span", { class: "mono" }, p.client),
            p.name,
            clock(p.start_ns),
            seconds((Math.max(p.start_ns, latest?.timestamp_ns ?? 0, Date.now() * 1e6) - p.start_ns) / 1e9),
            p.key ? link("/tasks/" + encodeURIComponent(p.key), p.key) : "–",
            (p.metadata ?? []).map(([k, v]) => `${k}=${v}`).join(", "),
          ]),
          [false, false, false, true, false, false],
        )
      : null,
  );
}

export function mountWorkers(root: HTMLElement): () => void {
  const activity = h("div");
  const body = h("div");
  const clients = h("div");
  replace(root, h("h2", null, "Workers"), h("h3", null, "Activity"), activity, body, h("h3", null, "Clients"), clients);
  let managed = new Map<string, number>();
  const loadManaged = (p: Poll) =>
    fetchReport<ProgressReport>("progress")
      .then((r) => {
        if (p.live) managed = new Map(r.workers.map((w) => [w.address, w.managed_memory_bytes]));
      })
      .catch(() => {});
  const table_ = new PagedTable<DashboardWorkerRow>(
    [
      {
        title: "worker",
        cell: (w) => [
          h("span", { class: "nowrap" }, link("/workers/" + encodeURIComponent(w.address), w.address)),
          w.paused ? h("span", { class: "badge" }, "paused") : null,
          w.instance_type ? h("span", { class: "muted" }, " " + w.instance_type) : null,
        ],
      },
      { title: "threads", cell: (w) => count(w.nthreads), numeric: true },
      { title: "CPU", cell: (w) => h("span", null, percent(w.cpu_percent), bar((w.cpu_percent ?? 0) / (100 * Math.max(1, w.nthreads)))), numeric: true },
      { title: "GIL wait", cell: (w) => percent(w.gil_wait_pct), numeric: true },
      { title: "memory", cell: (w) => memoryCell(w, managed.get(w.address)) },
      { title: "processing", cell: (w) => count(w.tasks_processing), numeric: true },
      { title: "in memory", cell: (w) => count(w.tasks_in_memory), numeric: true },
      { title: "occupancy", cell: (w) => seconds(w.occupancy), numeric: true },
      { title: "network send / receive", cell: (w) => rates(w.send_bandwidth, w.recv_bandwidth), numeric: true },
      { title: "between workers", cell: (w) => rates(w.logical_send_bandwidth, w.logical_recv_bandwidth), numeric: true },
      { title: "spill / unspill", cell: (w) => rates(w.spill_bandwidth, w.unspill_bandwidth), numeric: true },
      { title: "disk write / read", cell: (w) => rates(w.device_write_bandwidth, w.device_read_bandwidth), numeric: true },
    ],
    (w) => JSON.stringify(w) + (managed.get(w.address) ?? ""),
    50,
    "No workers are connected.",
  );
  replace(body, h("div", { class: "legend" },
    MEMORY_LEGEND.map(([cls, label]) => h("span", { class: "key" }, h("i", { class: "seg " + cls }), label))), table_.el);
  const render = (u: DashboardUpdate) => {
    replace(activity, activityChart());
    replace(clients, clientsSection(u));
    table_.update(u.workers);
  };
  const reports = poll(2000, loadManaged);
  const stop = onUpdateThrottled(500, render);
  return () => {
    reports.stop();
    stop();
  };
}

// One worker's tasks, a page at a time: the report lists up to a thousand
// of each kind, and a page redrawn whole every few seconds would grow with
// them.
function taskTable(): PagedTable<WorkerTaskRow> {
  return new PagedTable<WorkerTaskRow>(
    [
      { title: "key", cell: (t) => link("/tasks/" + encodeURIComponent(t.key), t.key) },
      { title: "state", cell: (t) => t.state },
      { title: "bytes", cell: (t) => bytes(t.nbytes), numeric: true },
      { title: "dependencies", cell: (t) => count(t.n_dependencies), numeric: true },
      { title: "dependents", cell: (t) => count(t.n_dependents), numeric: true },
      { title: "average duration", cell: (t) => seconds(t.duration_avg), numeric: true },
    ],
    (t) => `${t.key}\t${t.state}\t${t.nbytes}\t${t.n_dependencies}\t${t.n_dependents}\t${t.duration_avg}`,
  );
}

type PrefixCounts = [string, { processing: number; memory: number }];

export function mountWorkerDetail(root: HTMLElement, address: string): () => void {
  const cards = h("div", { class: "cards" }, h("p", { class: "muted" }, "Loading…"));
  const error = h("div");
  const prefixes = new PagedTable<PrefixCounts>(
    [
      { title: "prefix", cell: ([name]) => h("span", { class: "mono nowrap prefix-cell" }, name) },
      { title: "processing", cell: ([, c]) => count(c.processing), numeric: true },
      { title: "in memory", cell: ([, c]) => count(c.memory), numeric: true },
    ],
    ([name, c]) => `${name}\t${c.processing}\t${c.memory}`,
    10,
    "No tasks.",
  );
  const sections = [
    { title: h("h3"), label: "Processing", table: taskTable() },
    { title: h("h3"), label: "In memory", table: taskTable() },
    { title: h("h3"), label: "Erred", table: taskTable() },
  ];
  replace(
    root,
    h("h2", null, link("/workers", "Workers"), " / ", h("span", { class: "mono nowrap" }, address)),
    error,
    cards,
    prefixes.el,
    sections.flatMap((s) => [s.title, s.table.el]),
  );
  const load = (p: Poll) =>
    fetchReport<WorkerDetailReport>(`workers/${encodeSegment(address)}?limit=1000`)
      .then((r) => {
        if (!p.live) return;
        replace(error);
        const w = r.worker;
        replace(
          cards,
          card("Memory limit", w.memory_limit == null ? "none" : bytes(w.memory_limit)),
          card("Executing", count(w.executing_count)),
          card("Ready", count(w.ready_count)),
          card("Waiting", count(w.waiting_count)),
          card("Spilled", bytes(w.spilled_bytes)),
        );
        prefixes.update(
          Object.entries(w.prefixes).sort((a, b) => b[1].processing + b[1].memory - a[1].processing - a[1].memory),
        );
        const lists: [WorkerTaskRow[], number][] = [
          [r.processing, r.processing_total],
          [r.in_memory, r.in_memory_total],
          [r.erred, r.erred_total],
        ];
        sections.forEach((s, i) => {
          const [rows, total] = lists[i];
          const title = `${s.label} (${count(total)})`;
          if (s.title.textContent !== title) s.title.textContent = title;
          s.table.update(rows, total);
        });
      })
      .catch((e: Error) => p.live && replace(error, h("div", { class: "error" }, e.message)));
  const reports = poll(3000, load);
  return () => reports.stop();
}
