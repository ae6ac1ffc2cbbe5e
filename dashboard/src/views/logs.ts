// The cluster's logs, newest at the bottom, with the report's filters.

import { fetchReport } from "../api";
import { h, replace } from "../dom";
import { clock, count } from "../format";
import { latestUpdate } from "../live";
import type { LogsReport } from "../types";

const SLICE = 100;

const record = (l: LogsReport["logs"][number]) =>
  h("div", { class: "log level-" + l.level },
    h("span", { class: "muted" }, clock(l.timestamp_ns)), " ",
    h("span", { class: "lvl" }, l.level.toUpperCase()), " ",
    h("span", { class: "muted" }, l.source.type === "Worker" ? l.source.address ?? "worker" : "scheduler"), " ",
    h("span", { class: "target" }, l.target), " ",
    l.message);

export function mountLogs(root: HTMLElement): () => void {
  const level = h("select", null, ["trace", "debug", "info", "warn", "error"].map((l) => h("option", { value: l }, l))) as HTMLSelectElement;
  level.value = "info";
  const source = h("select", null, h("option", { value: "" }, "all sources"), h("option", { value: "scheduler" }, "scheduler")) as HTMLSelectElement;
  for (const w of latestUpdate()?.workers ?? []) source.appendChild(h("option", { value: w.address }, w.address));
  const target = h("input", { placeholder: "target contains", size: 18 }) as HTMLInputElement;
  const message = h("input", { placeholder: "message contains", size: 22 }) as HTMLInputElement;
  const follow = h("input", { type: "checkbox", checked: true }) as HTMLInputElement;
  const body = h("div");
  let busy = false;
  let shown = "";
  let slicing = 0;
  const load = () => {
    if (busy) return;
    busy = true;
    const q = new URLSearchParams({ level: level.value, limit: "500" });
    if (source.value) q.set("worker", source.value);
    if (target.value) q.set("target", target.value);
    if (message.value) q.set("message_contains", message.value);
    fetchReport<LogsReport>("logs?" + q.toString())
      .then((r) => {
        // The same records as last time: leave the list (and its scroll) be.
        const first = r.logs[0], last = r.logs[r.logs.length - 1];
        const signature = `${q} ${r.logs.length} ${r.workers_responded}/${r.workers_queried} ` +
          `${first?.timestamp_ns} ${last?.timestamp_ns} ${last?.message}`;
        if (signature === shown) return;
        shown = signature;
        clearTimeout(slicing);
        const list = h("div", { class: "logs mono" });
        replace(
          body,
          h("p", { class: "muted" },
            `${count(r.logs.length)} records · ${count(r.workers_responded)} of ${count(r.workers_queried)} workers answered`),
          list,
        );
        // The newest records first, then the older ones a slice at a time:
        // hundreds of them made at once held the page for a long moment.
        let end = r.logs.length;
        const slice = () => {
          const start = Math.max(0, end - SLICE);
          list.prepend(...r.logs.slice(start, end).map(record));
          end = start;
          if (follow.checked) list.scrollTop = list.scrollHeight;
          if (end > 0) slicing = setTimeout(slice);
        };
        slice();
      })
      .catch((e: Error) => {
        shown = "";
        clearTimeout(slicing);
        replace(body, h("div", { class: "error" }, e.message));
      })
      .finally(() => (busy = false));
  };
  for (const el of [level, source]) el.addEventListener("change", load);
  for (const el of [target, message]) el.addEventListener("keydown", (e) => (e as KeyboardEvent).key === "Enter" && load());
  replace(
    root,
    h("h2", null, "Logs"),
    h("div", { class: "filters" }, level, source, target, message, h("label", null, follow, " follow"), h("button", { onclick: load }, "Refresh")),
    body,
  );
  load();
  const timer = setInterval(() => follow.checked && load(), 3000);
  return () => {
    clearInterval(timer);
    clearTimeout(slicing);
  };
}
