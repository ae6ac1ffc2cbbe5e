import "@fontsource/ibm-plex-sans/400.css";
import "@fontsource/ibm-plex-sans/500.css";
import "@fontsource/ibm-plex-sans/600.css";
import "@fontsource/ibm-plex-sans/700.css";
import "@fontsource/ibm-plex-mono/400.css";
import "@fontsource/ibm-plex-mono/500.css";
import "@fontsource/ibm-plex-mono/600.css";
import "@fontsource/ibm-plex-mono/700.css";
import "./style.css";

import { h, replace } from "./dom";
import { bytes, count, tasks } from "./format";
import { startHistory } from "./history";
import { feedAge, onConnectionState, onUpdate, startLive } from "./live";
import type { DashboardStatus } from "./types";
import { mountData } from "./views/data";
import { mountGraph } from "./views/graph";
import { mountGroups } from "./views/groups";
import { mountLogs } from "./views/logs";
import { mountProgress } from "./views/progress";
import { mountTaskDetail, mountTasks } from "./views/tasks";
import { mountTimeline } from "./views/timeline";
import { mountWorkerDetail, mountWorkers } from "./views/workers";

// Views live in the URL's fragment, so the page's own path stays the base
// below which the scheduler's routes are found.
type View = (root: HTMLElement, rest: string, query: URLSearchParams) => () => void;
const views: [string, string, View][] = [
  ["", "Progress", (root) => mountProgress(root)],
  ["workers", "Workers", (root, rest) => (rest ? mountWorkerDetail(root, rest) : mountWorkers(root))],
  ["tasks", "Tasks", (root, rest, query) => (rest ? mountTaskDetail(root, rest) : mountTasks(root, query))],
  ["graph", "Graph", (root) => mountGraph(root)],
  ["stream", "Task stream", (root) => mountTimeline(root)],
  ["groups", "Groups", (root) => mountGroups(root)],
  ["logs", "Logs", (root) => mountLogs(root)],
  ["data", "Data", (root) => mountData(root)],
];

const THEMES = ["light", "dark", "system"];

function storedTheme(): string {
  try {
    return localStorage.getItem("zelkor-theme") ?? "light";
  } catch {
    return "light";
  }
}

function applyTheme(choice: string) {
  try {
    localStorage.setItem("zelkor-theme", choice);
  } catch {
    // private windows may refuse storage; the choice then lasts for the page
  }
  const dark = choice === "dark" || (choice === "system" && matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.classList.toggle("dark", dark);
  document.documentElement.classList.toggle("light", !dark);
}

function header(): HTMLElement {
  const nav = h("nav", null, views.map(([path, title]) => h("a", { href: "#/" + path, "data-view": path }, title)));
  const status = h("div", { class: "status" });
  const connection = h("span", { class: "conn" });
  const theme = h("select", { title: "Theme" }, THEMES.map((t) => h("option", { value: t }, t))) as HTMLSelectElement;
  theme.value = storedTheme();
  theme.addEventListener("change", () => applyTheme(theme.value));
  onConnectionState((state) => {
    connection.className = "conn conn-" + state;
    const age = Math.round(feedAge() / 1000);
    connection.textContent = {
      connecting: "connecting…",
      open: "live",
      lagging: `lagging · no update for ${age} s`,
      closed: "disconnected · reconnecting",
      replay: "replay",
    }[state];
    connection.title = state === "closed" ? "The scheduler's live feed closed; trying again every second." : "";
  });
  // Tasks ready to run come with the scheduler's samples, not every update.
  let ready = 0;
  onUpdate((u) => {
    const s = u.status;
    const samples = u.scheduler_timeseries ?? [];
    if (samples.length) ready = samples[samples.length - 1].ready_tasks;
    replace(
      status,
      s.error_log_count ? h("a", { href: "#/logs", class: "item errors" }, `${count(s.error_log_count)} errors`) : null,
      noWorkers(s, ready) ?? item("workers", count(s.workers)),
      item("clients", count(s.clients)),
      item("tasks", count(s.tasks)),
      item("processing", count(s.tasks_processing)),
      item("in memory", count(s.tasks_memory)),
      item("waiting", count(s.tasks_waiting)),
      s.memory_total ? item("scheduler host", bytes(s.memory_total)) : null,
      s.cloud ? item(s.cloud, s.region ?? "") : null,
      item("graph", `#${count(u.graph_generation)}`),
    );
  });
  return h(
    "header",
    null,
    h("a", { href: "#/", class: "brand" }, h("img", { src: "./zelkor-fox.svg", alt: "", width: 28, height: 28 }), "Zelkor"),
    nav,
    status,
    connection,
    theme,
  );
}

// Tasks wait while no worker is left to run them: they hang until one joins.
// Those ready to run wait with the ones still waiting on their inputs.
function noWorkers(s: DashboardStatus, ready: number): HTMLElement | null {
  const stuck = s.tasks_waiting + ready;
  if (s.workers > 0 || stuck === 0) return null;
  return h(
    "span",
    { class: "item no-workers", title: "No worker is connected; the waiting tasks run once a worker joins." },
    `no workers · ${tasks(stuck)} ${stuck === 1 ? "waits" : "wait"}`,
  );
}

function item(label: string, value: string): HTMLElement {
  return h("span", { class: "item" }, h("span", { class: "muted" }, label + " "), value);
}

function main() {
  const root = document.getElementById("root")!;
  const content = h("main");
  replace(root, header(), content);
  let unmount: () => void = () => {};
  const route = () => {
    const fragment = location.hash.replace(/^#\/?/, "");
    const [pathPart, queryPart = ""] = fragment.split("?", 2);
    const slash = pathPart.indexOf("/");
    const name = slash < 0 ? pathPart : pathPart.slice(0, slash);
    let rest = "";
    try {
      rest = slash < 0 ? "" : decodeURIComponent(pathPart.slice(slash + 1));
    } catch {
      rest = pathPart.slice(slash + 1);
    }
    const view = views.find(([path]) => path === name) ?? views[0];
    for (const a of root.querySelectorAll("nav a")) a.classList.toggle("active", a.getAttribute("data-view") === view[0]);
    unmount();
    replace(content);
    unmount = view[2](content, rest, new URLSearchParams(queryPart));
  };
  // First, so that in replay mode the first reports already come from files.
  startHistory();
  startLive();
  addEventListener("hashchange", route);
  route();
}

main();
