// The task list with its filters, and one task's detail and story.

import { encodeSegment, fetchReport } from "../api";
import { h, link, replace, table } from "../dom";
import { bytes, count, seconds } from "../format";
import { history } from "../history";
import type { ErredReport, StoryReport, TaskDetailReport, TaskRow, TaskTreeRow, TasksReport } from "../types";

const STATES = ["", "released", "waiting", "queued", "noworker", "processing", "memory", "erred"];

const INHERITED = "\u0000inherited";

// The list names the worker a task is on now; an erred task is on none, so
// the worker it failed on comes from the erred report (as the task's own
// page names it) or from the failures the page has seen in the task stream.
// A task that failed because one it needs failed never ran.
async function withFailedOn(rows: TaskRow[]): Promise<TaskRow[]> {
  const missing = rows.filter((t) => t.state === "Erred" && !t.worker);
  if (!missing.length) return rows;
  const r = await fetchReport<ErredReport>("erred?limit=1000");
  const report = new Map(r.tasks.map((t) => [t.key, t]));
  const seen = history.taskStream.failedOn;
  for (const t of missing) {
    const row = report.get(t.key);
    t.worker = row?.worker ?? seen.get(t.key) ?? (row && !row.exception_text ? INHERITED : null);
  }
  return rows;
}

function workerCell(t: TaskRow) {
  if (t.worker === INHERITED) return h("span", { class: "muted", title: "It never ran: a task it needs failed." }, "none (inherited)");
  if (t.worker) return h("span", { class: "nowrap" }, link("/workers/" + encodeURIComponent(t.worker), t.worker));
  return t.state === "Erred" ? h("span", { title: "The scheduler's event log no longer holds where it failed." }, "–") : "–";
}

function taskRows(rows: TaskRow[]) {
  return table(
    ["key", "state", "bytes", "worker", "dependencies", "dependents", "average duration"],
    rows.map((t) => [
      link("/tasks/" + encodeURIComponent(t.key), t.key),
      h("span", { class: "state state-" + t.state.toLowerCase() }, t.state),
      bytes(t.nbytes),
      workerCell(t),
      count(t.n_dependencies),
      count(t.n_dependents),
      seconds(t.duration_avg),
    ]),
    [false, false, true, false, true, true, true],
  );
}

export function mountTasks(root: HTMLElement, query: URLSearchParams): () => void {
  const state = h("select", null, STATES.map((s) => h("option", { value: s }, s || "any state"))) as HTMLSelectElement;
  const prefix = h("input", { placeholder: "prefix, prefix…", size: 24 }) as HTMLInputElement;
  const limit = h("select", null, ["20", "50", "100"].map((n) => h("option", { value: n }, n + " rows"))) as HTMLSelectElement;
  state.value = query.get("state") ?? "";
  prefix.value = query.get("prefix") ?? "";
  const body = h("div");
  const load = () => {
    const q = new URLSearchParams();
    if (state.value) q.set("state", state.value);
    if (prefix.value.trim()) q.set("prefix", prefix.value.trim());
    q.set("limit", limit.value);
    fetchReport<TasksReport>("tasks?" + q.toString())
      .then(async (r) => [r, await withFailedOn(r.tasks).catch(() => r.tasks)] as const)
      .then(([r, rows]) =>
        replace(
          body,
          h("p", { class: "muted" }, `${count(rows.length)} of ${count(r.total_matching)} matching tasks`),
          rows.length ? taskRows(rows) : null,
        ),
      )
      .catch((e: Error) => replace(body, h("div", { class: "error" }, e.message)));
  };
  for (const el of [state, limit]) el.addEventListener("change", load);
  prefix.addEventListener("keydown", (e) => (e as KeyboardEvent).key === "Enter" && load());
  replace(
    root,
    h("h2", null, "Tasks"),
    h("div", { class: "filters" }, state, prefix, limit, h("button", { onclick: load }, "Refresh")),
    body,
  );
  load();
  return () => {};
}

function tree(rows: TaskTreeRow[]): HTMLElement {
  if (!rows.length) return h("p", { class: "muted" }, "None.");
  return h(
    "ul",
    { class: "tree" },
    rows.map((r) =>
      h(
        "li",
        { style: `margin-left:${r.depth * 1.5}em` },
        link("/tasks/" + encodeURIComponent(r.task.key), r.task.key),
        " ",
        h("span", { class: "state state-" + r.task.state.toLowerCase() }, r.task.state),
        " ",
        h("span", { class: "muted" }, bytes(r.task.nbytes)),
        r.has_more_deps ? h("span", { class: "muted" }, " …") : null,
      ),
    ),
  );
}

function details(d: Record<string, unknown>): string {
  return Object.entries(d)
    .map(([k, v]) => `${k}: ${typeof v === "string" ? v : JSON.stringify(v)}`)
    .join(", ");
}

export function mountTaskDetail(root: HTMLElement, key: string): () => void {
  const body = h("div", null, h("p", { class: "muted" }, "Loading…"));
  const story = h("div");
  replace(root, h("h2", null, link("/tasks", "Tasks"), " / ", h("span", { class: "mono" }, key)), body, h("h3", null, "Story"), story);
  fetchReport<TaskDetailReport>("task/" + encodeSegment(key))
    .then((r) => {
      const t = r.task;
      replace(
        body,
        taskRows([t]),
        t.group ? h("p", null, "Group: ", h("span", { class: "mono" }, t.group)) : null,
        t.exception_text ? h("pre", { class: "error-card" }, t.exception_text) : null,
        h("h3", null, "Waiting on"),
        r.waiting_on.length ? taskRows(r.waiting_on) : h("p", { class: "muted" }, "Nothing."),
        h("div", { class: "two" },
          h("div", null, h("h3", null, "Dependencies"), tree(r.dependency_tree)),
          h("div", null, h("h3", null, "Dependents"), tree(r.dependents_tree))),
      );
    })
    .catch((e: Error) => replace(body, h("div", { class: "error" }, e.message)));
  fetchReport<StoryReport>("story/" + encodeSegment(key))
    .then((r) => {
      const t0 = r.events.length ? r.events[0].timestamp_us : 0;
      replace(
        story,
        r.events.length
          ? table(
              ["after", "event", "details"],
              r.events.map((e) => [seconds((e.timestamp_us - t0) / 1e6), e.event_type, details(e.details)]),
              [true, false, false],
            )
          : h("p", { class: "muted" }, "No events about this task are left in the log."),
        r.event_log_dropped ? h("p", { class: "muted" }, `${count(r.event_log_dropped)} older events were dropped from the log.`) : null,
      );
    })
    .catch((e: Error) => replace(story, h("div", { class: "error" }, e.message)));
  return () => {};
}
