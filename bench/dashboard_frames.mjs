// Drives headless Chromium through every view of a dashboard and measures,
// per view, the first render and the frame times while following the live
// feed, zooming (wheel) and dragging, with the page's long tasks. Run by
// bench_dashboard_browser.py, which holds the cluster; prints one JSON
// object as its last line.
//
// usage: node dashboard_frames.mjs <config json>
//   config: {url, worker, task, phases: [names], fronts: {label: dist dir or ""},
//            follow_s, zoom_s, drag_s, warm_s}
// Before each phase it prints "STEP <phase>" and waits for a line on stdin.

import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "..", "dashboard", "package.json"));
const { chromium } = require("playwright-core");

const config = JSON.parse(process.argv[2]);
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const log = (...a) => console.error(...a);

async function step(name) {
  console.log("STEP " + name);
  const answer = await lines.next();
  if (answer.done) throw new Error("no answer to step " + name);
}

const TYPES = { js: "text/javascript", css: "text/css", html: "text/html", json: "application/json", png: "image/png",
  svg: "image/svg+xml", woff: "application/font-woff", woff2: "font/woff2" };

// Serves a front end from a build directory in place of the embedded one;
// the reports and the live feed still come from the scheduler.
async function serveFront(page, dir) {
  if (!dir) return;
  const base = new URL(config.url);
  await page.route((u) => u.origin === base.origin && !u.pathname.startsWith("/api/"), (route) => {
    const path = new URL(route.request().url()).pathname.replace(/^\/+/, "");
    let file = resolve(dir, path || "index.html");
    if (!file.startsWith(resolve(dir)) || !existsSync(file) || path === "") file = join(dir, "index.html");
    const ext = file.split(".").pop();
    route.fulfill({ status: 200, contentType: TYPES[ext] ?? "application/octet-stream", body: readFileSync(file) });
  });
}

// Frame intervals from requestAnimationFrame and long tasks, recorded in the page.
const RECORDER = () => {
  window.__frames = [];
  window.__long = [];
  let last = 0;
  const tick = (t) => {
    if (last) window.__frames.push(t - last);
    last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push(e.duration);
  }).observe({ type: "longtask", buffered: true });
};

const take = (page) => page.evaluate(() => {
  const out = { frames: window.__frames, long: window.__long };
  window.__frames = [];
  window.__long = [];
  return out;
});

function pct(values, q) {
  if (!values.length) return null;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor(q * v.length))];
}

function summary(sample) {
  return {
    p50: pct(sample.frames, 0.5), p95: pct(sample.frames, 0.95), max: sample.frames.length ? Math.max(...sample.frames) : null,
    frames: sample.frames.length, longest_task: sample.long.length ? Math.max(...sample.long) : 0,
    tasks_over_200: sample.long.filter((d) => d > 200).length,
  };
}

const views = [
  ["progress", "#/", "main .prefix, main .cards"],
  ["workers", "#/workers", "main .chart-box canvas"],
  ["worker detail", () => "#/workers/" + encodeURIComponent(config.worker), "main h3, main .error"],
  ["tasks", "#/tasks", "main table"],
  ["task detail", () => "#/tasks/" + encodeURIComponent(config.task), "main h3"],
  ["graph", "#/graph", () => Number(document.querySelector("canvas.graph-canvas")?.dataset.drawn ?? 0) > 0],
  ["task stream", "#/stream", () => Number(document.querySelector("canvas.timeline-canvas")?.dataset.bars ?? 0) > 0],
  ["groups", "#/groups", "main .graph, main .error, main table"],
  ["logs", "#/logs", "main .logs, main .error"],
  ["data", "#/data", "main table, main p.muted, main .error"],
];

async function measureView(page, [name, hash, ready]) {
  const out = { view: name };
  await take(page);
  const start = Date.now();
  await page.evaluate((h) => (location.hash = h), typeof hash === "function" ? hash() : hash);
  try {
    if (typeof ready === "string") await page.waitForSelector(ready, { timeout: 30000 });
    else await page.waitForFunction(ready, null, { timeout: 30000, polling: 50 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    out.first_render_ms = Date.now() - start;
  } catch {
    out.first_render_ms = null;
  }
  const first = await take(page);
  out.first_render_longest_task = first.long.length ? Math.max(...first.long) : 0;
  // Following: the live feed alone.
  await page.waitForTimeout(config.follow_s * 1000);
  out.following = summary(await take(page));
  // The view's canvas if it has one, else the page.
  const target = (await page.$("main canvas.graph-canvas, main canvas.timeline-canvas, main canvas")) ?? (await page.$("main"));
  const box = (await target.boundingBox()) ?? { x: 300, y: 300, width: 400, height: 300 };
  const cx = box.x + Math.min(box.width, 1200) / 2, cy = box.y + Math.min(box.height, 500) / 2;
  await page.mouse.move(cx, cy);
  const until = Date.now() + config.zoom_s * 1000;
  for (let i = 0; Date.now() < until; i++) {
    await page.mouse.wheel(0, i % 10 < 5 ? -240 : 240);
    await page.waitForTimeout(60);
  }
  out.zooming = summary(await take(page));
  const dragUntil = Date.now() + config.drag_s * 1000;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  for (let i = 0; Date.now() < dragUntil; i++) {
    await page.mouse.move(cx + 150 * Math.sin(i / 8), cy + 60 * Math.cos(i / 8));
    await page.waitForTimeout(16);
  }
  await page.mouse.up();
  out.dragging = summary(await take(page));
  return out;
}

const result = { runs: [] };
const profile = mkdtempSync(join(tmpdir(), "zelkor-bench-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1600, height: 1000 },
  // A page fulfilled by serveFront has no address of its own, so Chromium
  // takes it for a public one and would block its WebSocket to 127.0.0.1.
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-features=LocalNetworkAccessChecks"],
});
try {
  for (const phase of config.phases) {
    await step(phase);
    for (const [label, dir] of Object.entries(config.fronts)) {
      const page = await context.newPage();
      page.setDefaultTimeout(30000);
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      await serveFront(page, dir);
      await page.addInitScript(RECORDER);
      await page.goto(config.url);
      await page.waitForSelector(".conn-open", { timeout: 30000 });
      // The stream and charts keep what arrives while the page is open.
      await page.waitForTimeout(config.warm_s * 1000);
      const run = { phase, front: label, views: [] };
      for (const v of views) {
        log(`${phase} ${label} ${v[0]}`);
        run.views.push(await measureView(page, v));
      }
      // How far back the task stream's longest window reaches.
      await page.evaluate(() => (location.hash = "#/stream"));
      await page.waitForSelector("main select");
      await page.selectOption("main select", "300");
      await page.waitForTimeout(500);
      run.stream = await page.evaluate(() => ({ ...document.querySelector("canvas.timeline-canvas")?.dataset }));
      run.heap_mb = await page.evaluate(() => (performance.memory?.usedJSHeapSize ?? 0) / 1e6);
      run.errors = errors;
      result.runs.push(run);
      await page.close();
    }
  }
} catch (error) {
  result.failure = String(error && error.stack || error);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
process.exit(0);
