// The workers from the live updates (activity, memory, CPU, network and
// disk rates), what clients report of themselves, and one worker's tasks.

import { encodeSegment, fetchReport } from "../api";
import { type Series, stackedChart } from "../charts";
import { bar, card, h, link, replace, table } from "../dom";
import { bytes, clock, count, percent, rate, seconds } from "../format";
import { history, nameColour } from "../history";
import { onUpdateThrottled } from "../live";
import type { DashboardUpdate, DashboardWorkerRow, ProgressReport, WorkerDetailReport, WorkerTaskRow } from "../types";

// Memory of one worker: what its tasks hold (managed), the rest of the
// process (unmanaged) and what went to disk (spilled), against its total.
function memoryCell(w: DashboardWorkerRow, managed: number | undefined): HTMLElement {
  const total = w.memory_total || 1;
  const held = managed ?? 0;
  const unmanaged = Math.max(0, w.memory_used - held);
  const pct = (n: number) => `${Math.min(100, (n / total) * 100).toFixed(2)}%`;
  const hot = w.memory_total > 0 && w.memory_used / w.memory_total > 0.8;
  return h(
    "div",
    { class: "mem", title: `managed ${bytes(managed)}, unmanaged ${bytes(unmanaged)}, spilled ${bytes(w.spilled_bytes)}, total ${bytes(w.memory_total)}` },
    h("div", null, `${bytes(w.memory_used)} / ${bytes(w.memory_total)}`),
    h(
      "div",
      { class: "stack small" + (hot ? " hot" : "") },
      h("div", { class: "seg memory", style: `width:${pct(held)}` }),
      h("div", { class: "seg unmanaged", style: `width:${pct(unmanaged)}` }),
    ),
    h(
      "div",
      { class: "muted small-text" },
      managed === undefined ? "managed –" : `managed ${bytes(managed)}`,
      ` · unmanaged ${bytes(unmanaged)}`,
      w.spilled_bytes ? ` · spilled ${bytes(w.spilled_bytes)}` : null,
    ),
  );
}

function rates(a: number | null, b: number | null): HTMLElement {
  return h("span", null, rate(a), h("br"), h("span", { class: "muted" }, rate(b)));
}

// Cores busy per half second, summed over the cluster: computing (by task
// prefix, the largest prefixes on their own), transferring and on disk.
function activityChart(): HTMLElement {
  const buckets = history.activity.items.slice(-240);
  if (!buckets.length) return h("p", { class: "muted" }, "No worker activity recorded yet.");
  const totals = new Map<string, number>();
  for (const b of buckets) for (const p of b.prefixes) totals.set(p.prefix, (totals.get(p.prefix) ?? 0) + (p.cores ?? 0));
  const top = [...totals].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([name]) => name);
  const series: Series[] = top.map((name) => ({
    name,
    colour: nameColour(name),
    values: buckets.map((b) => b.prefixes.find((p) => p.prefix === name)?.cores ?? 0),
  }));
  series.push({
    name: "other compute",
    colour: "#9a968e",
    values: buckets.map((b) => b.prefixes.filter((p) => !top.includes(p.prefix)).reduce((a, p) => a + (p.cores ?? 0), 0)),
  });
  series.push({ name: "transfer", colour: "#d0402f", values: buckets.map((b) => b.transfer_cores ?? 0) });
  series.push({ name: "disk", colour: "#e0a526", values: buckets.map((b) => b.disk_cores ?? 0) });
  return stackedChart(buckets.map((b) => b.start_ns), series.filter((s) => s.values.some((v) => v > 0)), { unit: " cores" });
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
  const body = h("div", null, h("p", { class: "muted" }, "Waiting for the scheduler…"));
  const clients = h("div");
  replace(root, h("h2", null, "Workers"), h("h3", null, "Activity"), activity, body, h("h3", null, "Clients"), clients);
  let managed = new Map<string, number>();
  let stopped = false;
  const loadManaged = () =>
    fetchReport<ProgressReport>("progress")
      .then((r) => {
        if (!stopped) managed = new Map(r.workers.map((w) => [w.address, w.managed_memory_bytes]));
      })
      .catch(() => {});
  const render = (u: DashboardUpdate) => {
    replace(activity, activityChart());
    replace(clients, clientsSection(u));
    if (!u.workers.length) {
      replace(body, h("p", { class: "muted" }, "No workers are connected."));
      return;
    }
    replace(
      body,
      table(
        ["worker", "threads", "CPU", "GIL wait", "memory", "processing", "in memory", "occupancy", "network send / receive", "between workers", "spill / unspill", "disk write / read"],
        u.workers.map((w) => [
          h("span", null, link("/workers/" + encodeURIComponent(w.address), w.address),
            w.paused ? h("span", { class: "badge" }, "paused") : null,
            w.instance_type ? h("span", { class: "muted" }, " " + w.instance_type) : null),
          count(w.nthreads),
          h("span", null, percent(w.cpu_percent), bar((w.cpu_percent ?? 0) / (100 * Math.max(1, w.nthreads)))),
          percent(w.gil_wait_pct),
          memoryCell(w, managed.get(w.address)),
          count(w.tasks_processing),
          count(w.tasks_in_memory),
          seconds(w.occupancy),
          rates(w.send_bandwidth, w.recv_bandwidth),
          rates(w.logical_send_bandwidth, w.logical_recv_bandwidth),
          rates(w.spill_bandwidth, w.unspill_bandwidth),
          rates(w.device_write_bandwidth, w.device_read_bandwidth),
        ]),
        [false, true, true, true, false, true, true, true, true, true, true, true],
      ),
    );
  };
  loadManaged();
  const timer = setInterval(loadManaged, 2000);
  const stop = onUpdateThrottled(500, render);
  return () => {
    stopped = true;
    clearInterval(timer);
    stop();
  };
}

function taskTable(rows: WorkerTaskRow[], total: number): HTMLElement[] {
  if (!rows.length) return [h("p", { class: "muted" }, "None.")];
  return [
    table(
      ["key", "state", "bytes", "dependencies", "dependents", "average duration"],
      rows.map((t) => [
        link("/tasks/" + encodeURIComponent(t.key), t.key),
        t.state,
        bytes(t.nbytes),
        count(t.n_dependencies),
        count(t.n_dependents),
        seconds(t.duration_avg),
      ]),
      [false, false, true, true, true, true],
    ),
    total > rows.length ? h("p", { class: "muted" }, `${count(rows.length)} of ${count(total)} shown`) : h("span"),
  ];
}

export function mountWorkerDetail(root: HTMLElement, address: string): () => void {
  const body = h("div", null, h("p", { class: "muted" }, "Loading…"));
  replace(root, h("h2", null, link("/workers", "Workers"), " / ", h("span", { class: "mono" }, address)), body);
  let stopped = false;
  const load = () =>
    fetchReport<WorkerDetailReport>(`workers/${encodeSegment(address)}?limit=1000`)
      .then((r) => {
        if (stopped) return;
        const w = r.worker;
        const prefixes = Object.entries(w.prefixes).sort((a, b) => b[1].processing + b[1].memory - a[1].processing - a[1].memory);
        replace(
          body,
          h(
            "div",
            { class: "cards" },
            card("Memory limit", w.memory_limit == null ? "none" : bytes(w.memory_limit)),
            card("Executing", count(w.executing_count)),
            card("Ready", count(w.ready_count)),
            card("Waiting", count(w.waiting_count)),
            card("Spilled", bytes(w.spilled_bytes)),
          ),
          prefixes.length
            ? table(["prefix", "processing", "in memory"], prefixes.map(([name, c]) => [name, count(c.processing), count(c.memory)]), [false, true, true])
            : null,
          h("h3", null, `Processing (${count(r.processing_total)})`),
          taskTable(r.processing, r.processing_total),
          h("h3", null, `In memory (${count(r.in_memory_total)})`),
          taskTable(r.in_memory, r.in_memory_total),
          h("h3", null, `Erred (${count(r.erred_total)})`),
          taskTable(r.erred, r.erred_total),
        );
      })
      .catch((e: Error) => !stopped && replace(body, h("div", { class: "error" }, e.message)));
  load();
  const timer = setInterval(load, 3000);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
