// The workers from the live updates, and one worker's tasks from the API.

import { encodeSegment, fetchReport } from "../api";
import { bar, h, link, replace, table } from "../dom";
import { bytes, count, percent, rate, seconds } from "../format";
import { onUpdateThrottled } from "../live";
import type { DashboardUpdate, WorkerDetailReport, WorkerTaskRow } from "../types";

export function mountWorkers(root: HTMLElement): () => void {
  const body = h("div", null, h("p", { class: "muted" }, "Waiting for the scheduler…"));
  replace(root, h("h2", null, "Workers"), body);
  const render = (u: DashboardUpdate) => {
    if (!u.workers.length) {
      replace(body, h("p", { class: "muted" }, "No workers are connected."));
      return;
    }
    replace(
      body,
      table(
        ["worker", "threads", "CPU", "memory", "", "processing", "in memory", "occupancy", "spilled", "send", "receive"],
        u.workers.map((w) => [
          h("span", null, link("/workers/" + encodeURIComponent(w.address), w.address),
            w.paused ? h("span", { class: "badge" }, "paused") : null,
            w.instance_type ? h("span", { class: "muted" }, " " + w.instance_type) : null),
          count(w.nthreads),
          percent(w.cpu_percent),
          `${bytes(w.memory_used)} / ${bytes(w.memory_total)}`,
          bar(w.memory_total ? w.memory_used / w.memory_total : 0, w.memory_total && w.memory_used / w.memory_total > 0.8 ? "hot" : ""),
          count(w.tasks_processing),
          count(w.tasks_in_memory),
          seconds(w.occupancy),
          bytes(w.spilled_bytes),
          rate(w.send_bandwidth),
          rate(w.recv_bandwidth),
        ]),
        [false, true, true, true, false, true, true, true, true, true, true],
      ),
    );
  };
  return onUpdateThrottled(500, render);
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

function card(label: string, value: string): HTMLElement {
  return h("div", { class: "card" }, h("div", { class: "muted" }, label), h("div", { class: "big" }, value));
}
