// The cluster's logs, newest at the bottom, with the report's filters.

import { fetchReport } from "../api";
import { h, replace } from "../dom";
import { clock, count } from "../format";
import { latestUpdate } from "../live";
import { poll } from "../poll";
import type { LogInfo, LogsReport } from "../types";

const SLICE = 100;

const record = (l: LogInfo) =>
  h("div", { class: "log level-" + l.level },
    h("span", { class: "muted" }, clock(l.timestamp_ns)), " ",
    h("span", { class: "lvl" }, l.level.toUpperCase()), " ",
    h("span", { class: "muted" }, l.source.type === "Worker" ? l.source.address ?? "worker" : "scheduler"), " ",
    h("span", { class: "target" }, l.target), " ",
    l.message);

// What tells a record from another, to line up two answers.
const recordKey = (l: LogInfo) =>
  `${l.timestamp_ns}\u0000${l.level}\u0000${l.source.type}\u0000${l.source.address ?? ""}\u0000${l.target}\u0000${l.message}`;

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
  let list: HTMLElement | null = null;
  let keys: string[] = []; // of the records in `list`, oldest first
  let pending = 0; // older records still to be made
  const summary = h("p", { class: "muted" });

  // Records that go on from the ones shown: only the new ones are made and
  // as many of the oldest dropped, so that a refresh under a busy cluster
  // costs its new records, and the scroll and a selection stay put.
  const extend = (logs: LogInfo[], fresh: string[]): boolean => {
    if (!list || pending || !keys.length) return false;
    const at = fresh.lastIndexOf(keys[keys.length - 1]);
    const dropped = keys.length - 1 - at;
    if (at < 0 || dropped < 0) return false;
    for (let i = 0; i <= at; i++) if (fresh[i] !== keys[dropped + i]) return false;
    for (let i = 0; i < dropped; i++) list.firstChild?.remove();
    list.append(...logs.slice(at + 1).map(record));
    keys = fresh;
    return true;
  };

  const load = () => {
    if (busy) return;
    busy = true;
    const q = new URLSearchParams({ level: level.value, limit: "500" });
    if (source.value) q.set("worker", source.value);
    if (target.value) q.set("target", target.value);
    if (message.value) q.set("message_contains", message.value);
    const query = q.toString();
    fetchReport<LogsReport>("logs?" + query)
      .then((r) => {
        // The same records as last time: leave the list (and its scroll) be.
        const first = r.logs[0], last = r.logs[r.logs.length - 1];
        const signature = `${query} ${r.logs.length} ${r.workers_responded}/${r.workers_queried} ` +
          `${first?.timestamp_ns} ${last?.timestamp_ns} ${last?.message}`;
        if (signature === shown) return;
        const sameQuery = shown.startsWith(query + " ");
        shown = signature;
        replace(summary, `${count(r.logs.length)} records · ${count(r.workers_responded)} of ${count(r.workers_queried)} workers answered`);
        const fresh = r.logs.map(recordKey);
        if (sameQuery && extend(r.logs, fresh)) {
          if (follow.checked) list!.scrollTop = list!.scrollHeight;
          return;
        }
        clearTimeout(slicing);
        const made = h("div", { class: "logs mono" });
        list = made;
        keys = fresh;
        replace(body, summary, made);
        // The newest records first, then the older ones a slice at a time:
        // hundreds of them made at once held the page for a long moment.
        pending = r.logs.length;
        const slice = () => {
          const start = Math.max(0, pending - SLICE);
          made.prepend(...r.logs.slice(start, pending).map(record));
          pending = start;
          if (follow.checked) made.scrollTop = made.scrollHeight;
          if (pending > 0) slicing = setTimeout(slice);
        };
        slice();
      })
      .catch((e: Error) => {
        shown = "";
        clearTimeout(slicing);
        list = null;
        keys = [];
        pending = 0;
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
  const reports = poll(3000, () => follow.checked && load(), false);
  return () => {
    reports.stop();
    clearTimeout(slicing);
  };
}
