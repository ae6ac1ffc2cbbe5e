// Opens the dashboard served at the given address in headless Chromium and
// walks every view against the scheduler's real graph. Prints one JSON
// object with what it saw (the last line of its output); the Python test
// that runs the cluster judges it.
//
// usage: node smoke.mjs <dashboard url> <worker address>
//
// When it needs the cluster to change, it prints "STEP <name>" and waits for
// one line on its standard input: "STEP busy" asks for two threads kept
// busy for a few seconds, "STEP graph" for a state change of a task it has
// drawn and for a new graph, "STEP sampled" for a few hundred tasks more
// (of which the page is then sent only every other one).

import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [url, worker] = process.argv.slice(2);
const seen = { console: [], pageErrors: [], title: null };
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();

async function step(name) {
  console.log("STEP " + name);
  const answer = await lines.next();
  if (answer.done) throw new Error("no answer to step " + name);
}

async function view(page, name) {
  await page.click(`nav a[data-view="${name}"]`);
  await page.waitForSelector(`nav a.active[data-view="${name}"]`);
}

const text = (page, selector = "main") => page.textContent(selector);
const number = (s) => Number(s.replace(/,/g, ""));

// Where the header's figures are at a window's width.
async function statusAt(page, width) {
  await page.setViewportSize({ width, height: 800 });
  await page.waitForTimeout(300);
  return page.evaluate(() => {
    const s = document.querySelector(".status");
    return {
      width: document.documentElement.clientWidth,
      overflows: s.scrollWidth > s.clientWidth + 1 || s.scrollHeight > s.clientHeight + 1,
      items: [...s.querySelectorAll(".item")].map((el) => {
        const r = el.getBoundingClientRect();
        return { text: el.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      }),
    };
  });
}

// The contrast of the text of the page's labels, links and figures with
// what lies behind them: [what, ratio] per element that holds text.
const CONTRAST = () => {
  const rgb = (css) => {
    const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?/.exec(css);
    return m ? [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])] : null;
  };
  const luminance = ([r, g, b]) => {
    const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const behind = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const c = rgb(getComputedStyle(e).backgroundColor);
      if (c && c[3] > 0.5) return c;
    }
    return rgb(getComputedStyle(document.body).backgroundColor);
  };
  const out = [];
  const selectors = ["nav a", "nav a.active", ".status .item", ".status .muted", ".conn", "main a", "main .muted",
    "main th", "main td", "main [class^=state-]", "main .erred-text", "main .error"];
  for (const sel of selectors) {
    for (const el of [...document.querySelectorAll(sel)].slice(0, 30)) {
      if (!el.textContent.trim() || !el.getClientRects().length) continue;
      const fg = rgb(getComputedStyle(el).color), bg = behind(el);
      const [a, b] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
      out.push([sel + " " + el.textContent.trim().slice(0, 30), (a + 0.05) / (b + 0.05)]);
    }
  }
  return out;
};

async function inTheme(page, theme) {
  await page.selectOption("header select", theme);
  await page.waitForFunction((t) => document.documentElement.classList.contains(t), theme);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.setDefaultTimeout(15000);
  page.on("console", (m) => seen.console.push(m.text()));
  page.on("pageerror", (e) => seen.pageErrors.push(String(e)));

  // The live feed goes through a route of the test's own, which can hold
  // frames back (a lagging feed) or drop the connection.
  let current = null;
  let holdFrames = false;
  let rewrite = null; // changes each update on its way to the page
  const frames = [];
  await page.routeWebSocket(/\/ws$/, (ws) => {
    const server = ws.connectToServer();
    current = ws;
    server.onMessage((m) => {
      if (frames.length < 40) frames.push(m);
      if (rewrite) m = JSON.stringify(rewrite(JSON.parse(String(m))));
      if (!holdFrames) ws.send(m);
    });
  });

  // The task stream keeps a few executions whole, so that folding shows;
  // the graph draws few edges a frame, so that its budget shows.
  await page.goto(new URL("?stream_rows=8&graph_edges=6", url).href);
  seen.title = await page.title();
  await page.waitForSelector(".conn-open");
  await page.waitForFunction(() => /workers\s*2(?!\d)/.test(document.querySelector(".status")?.textContent ?? ""));
  seen.status = await text(page, ".status");
  seen.statusKeys = Object.keys(JSON.parse(String(frames[frames.length - 1])).status);
  // The header's figures, whole at common widths.
  seen.statusFit = [await statusAt(page, 1280), await statusAt(page, 1024)];
  await page.setViewportSize({ width: 1400, height: 900 });
  // Without workers the strip says how many tasks wait: those waiting on
  // their inputs and those ready to run.
  rewrite = (u) => {
    u.status.workers = 0;
    u.status.tasks_waiting = 2;
    for (const p of u.scheduler_timeseries) p.ready_tasks = 3;
    return u;
  };
  await page.waitForSelector(".status .no-workers");
  seen.noWorkers = await text(page, ".status .no-workers");
  rewrite = null;
  await page.waitForSelector(".status .no-workers", { state: "detached" });

  // Progress: the bars per prefix and the cluster's figures from the report.
  await page.waitForSelector("main .prefix .stack");
  await page.waitForFunction(() => /Submitted/.test(document.querySelector("main .cards")?.textContent ?? ""));
  seen.progress = await text(page);

  // Workers: both listed with memory, the activity chart, a client's samples.
  await view(page, "workers");
  await page.waitForSelector(`main a:text-is("${worker}")`);
  await page.waitForSelector("main .mem .stack");
  await page.waitForSelector("main .chart-box canvas");
  await page.waitForFunction(() => /Client CPU/.test(document.querySelector("main")?.textContent ?? ""));
  seen.workers = await text(page);
  // Two threads kept busy: what the activity chart reads for their buckets
  // once the last of them has ended ([start s, cores] per bucket).
  await step("busy");
  const answered = Date.now() / 1000;
  await page.waitForFunction((t) => {
    const cores = JSON.parse(document.querySelector("main .chart-box")?.dataset.cores ?? "[]");
    return cores.length > 0 && cores[cores.length - 1][0] >= t - 0.6;
  }, answered);
  seen.activity = JSON.parse(await page.getAttribute("main .chart-box", "data-cores"));
  await page.click(`main a:text-is("${worker}")`);
  await page.waitForFunction(() => /In memory \(\d/.test(document.querySelector("main")?.textContent ?? "")
    || document.querySelector("main .error"));
  seen.workerDetail = await page.evaluate(() => ({
    text: document.querySelector("main").textContent,
    rows: document.querySelectorAll("main tbody tr").length,
    height: document.documentElement.scrollHeight,
  }));

  // Tasks, then one task's detail and story.
  await view(page, "tasks");
  await page.waitForSelector("main table");
  seen.tasks = await text(page);
  await page.click("main table tbody a");
  await page.waitForSelector("main h3:text-is('Story') + div table, main h3:text-is('Story') + div p");
  await page.waitForSelector("main .two");
  seen.taskDetail = await text(page);
  // The erred tasks with the worker each failed on.
  await page.evaluate(() => (location.hash = "#/tasks?state=erred"));
  await page.waitForFunction(() => [...document.querySelectorAll("main tbody tr")].some((r) => /Erred/.test(r.textContent)));
  seen.erredTasks = await page.evaluate(() =>
    [...document.querySelectorAll("main tbody tr")].map((r) => [...r.querySelectorAll("td")].map((d) => d.textContent)));
  for (const theme of ["light", "dark"]) {
    await inTheme(page, theme);
    seen["contrast " + theme] = await page.evaluate(CONTRAST);
  }
  await inTheme(page, "light");

  // The task graph: drawn, then kept current through a state change and a
  // new graph of the cluster.
  await view(page, "graph");
  await page.waitForFunction(() => Number(document.querySelector("canvas.graph-canvas")?.dataset.drawn ?? 0) > 0);
  seen.graph = await text(page);
  const before = /([\d,]+) tasks .* graph generation (\d+)/.exec(seen.graph);
  await step("graph");
  await page.waitForFunction(
    ([tasks, generation]) => {
      const m = /([\d,]+) tasks .* graph generation (\d+)/.exec(document.querySelector("main")?.textContent ?? "");
      return m && Number(m[1].replace(/,/g, "")) > tasks && Number(m[2]) > generation;
    },
    [number(before[1]), Number(before[2])],
  );
  await page.waitForFunction(() => !/processing \d/.test(document.querySelector("main .legend")?.textContent ?? ""));
  seen.graphAfter = await text(page);
  // Zoom and pan do not break the drawing.
  const box = await page.locator("canvas.graph-canvas").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -400);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 60, box.y + box.height / 2 + 30);
  await page.mouse.up();
  // Fitted, the edges are over the budget; at the deepest zoom every edge
  // of the tasks in view is drawn, and nothing asks to zoom further.
  await page.click("main .filters button");
  await page.waitForFunction(() => document.querySelector("canvas.graph-canvas")?.dataset.ownEdges !== undefined);
  seen.graphFitNote = await text(page, "main .filters");
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 40; i++) await page.mouse.wheel(0, -600);
  await page.waitForFunction(() => document.querySelector("canvas.graph-canvas")?.dataset.zoom === "max");
  seen.graphDeepest = await page.evaluate(() => ({ note: document.querySelector("main .filters").textContent,
    ...document.querySelector("canvas.graph-canvas").dataset }));

  // Task stream and spans: lanes per worker thread and the scheduler's spans.
  await view(page, "stream");
  await page.waitForFunction(() => {
    const lanes = document.querySelector("canvas.timeline-canvas")?.dataset.lanes ?? "";
    return / · thread /.test(lanes) && /scheduler spans/.test(lanes);
  });
  seen.streamLanes = await page.evaluate(() => document.querySelector("canvas.timeline-canvas").dataset.lanes.split("\n"));
  await page.waitForFunction(() => JSON.parse(document.querySelector("canvas.timeline-canvas")?.dataset.erred ?? "[]").length > 0);
  seen.streamErred = await page.evaluate(() => JSON.parse(document.querySelector("canvas.timeline-canvas").dataset.erred));
  seen.stream = await text(page);
  // Following, a frame computes anew only the columns that scrolled in or
  // that new executions reached; what it draws is what a frame computing
  // every column draws.
  const lanePixels = () => {
    const c = document.querySelector("canvas.timeline-canvas");
    const dpr = devicePixelRatio || 1;
    const x = Math.round(230 * dpr), bottom = Math.round(Number(c.dataset.lanesBottom) * dpr);
    const data = c.getContext("2d").getImageData(x, 0, c.width - x, bottom).data;
    return Array.from(data);
  };
  const refills = [];
  for (let i = 0; i < 6; i++) {
    await page.waitForTimeout(300);
    refills.push(await page.evaluate(() => [Number(document.querySelector("canvas.timeline-canvas").dataset.refilled),
      Number(document.querySelector("canvas.timeline-canvas").dataset.columns)]));
  }
  seen.streamRefills = refills;
  await page.uncheck("main .filters input[type=checkbox]");
  await page.waitForTimeout(400);
  const kept = await page.evaluate(lanePixels);
  await page.selectOption("main .filters select", "10");
  await page.waitForFunction(() => Number(document.querySelector("canvas.timeline-canvas")?.dataset.window) === 10e9);
  await page.selectOption("main .filters select", "30");
  await page.waitForFunction(() => Number(document.querySelector("canvas.timeline-canvas")?.dataset.window) === 30e9);
  await page.waitForTimeout(100);
  const whole = await page.evaluate(lanePixels);
  let differ = 0, inked = 0;
  for (let i = 0; i < whole.length; i += 4) {
    if (whole[i + 3]) inked++;
    if (whole[i] !== kept[i] || whole[i + 1] !== kept[i + 1] || whole[i + 2] !== kept[i + 2] || whole[i + 3] !== kept[i + 3]) differ++;
  }
  seen.streamRedraw = { differ, inked, pixels: whole.length / 4 };
  await page.check("main .filters input[type=checkbox]");
  // The longest window: as long as it says, with every execution since the
  // page opened, the oldest folded.
  await page.selectOption("main .filters select", "300");
  await page.waitForFunction(() => Number(document.querySelector("canvas.timeline-canvas")?.dataset.window) === 300e9);
  seen.streamWindow = await page.evaluate(() => ({ ...document.querySelector("canvas.timeline-canvas").dataset }));
  seen.streamInfo = await text(page, "main .filters");
  // Span names on their bars, in both themes.
  for (const theme of ["light", "dark"]) {
    await inTheme(page, theme);
    await page.waitForFunction(() => JSON.parse(document.querySelector("canvas.timeline-canvas")?.dataset.spanNames ?? "[]").length > 0);
    seen["spanNames " + theme] = await page.evaluate(() => JSON.parse(document.querySelector("canvas.timeline-canvas").dataset.spanNames));
  }
  await inTheme(page, "light");
  // Every other execution held back: the page says that it shows a sample.
  rewrite = (u) => {
    let i = 0;
    u.task_stream = u.task_stream.filter((r) => r.erred || i++ % 2 === 0);
    return u;
  };
  await step("sampled");
  try {
    await page.waitForFunction(() => document.querySelector("canvas.timeline-canvas")?.dataset.sampled === "true");
  } finally {
    seen.streamSampled = { info: await text(page, "main .filters"),
      ...(await page.evaluate(() => ({ ...document.querySelector("canvas.timeline-canvas").dataset }))) };
    rewrite = null;
  }

  // Data movement: transfers, per-prefix transfer totals, compression.
  await view(page, "data");
  await page.waitForFunction(() => document.querySelectorAll("main table").length >= 2);
  seen.data = await text(page);
  // A prefix stays on one line in a narrow window.
  await page.setViewportSize({ width: 1024, height: 800 });
  await page.waitForTimeout(300);
  seen.prefixLines = await page.evaluate(() =>
    [...document.querySelectorAll("main .prefix-cell")].map((el) => [el.textContent, el.getClientRects().length, el.offsetHeight]));
  await page.setViewportSize({ width: 1400, height: 900 });

  await view(page, "groups");
  await page.waitForSelector("main .graph, main .error");
  await page.waitForSelector("main .paged tbody tr, main .error");
  seen.groups = await text(page);
  seen.groupEdges = (await page.getAttribute("main .graph", "data-edges")) ?? "";
  // Each box: its group's whole name, what it shows, and whether that fits;
  // the drawing against its frame at 1280 px.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.waitForTimeout(300);
  seen.groupBoxes = await page.evaluate(() => {
    const frame = document.querySelector("main .graph").getBoundingClientRect();
    const picture = document.querySelector("main .graph svg").getBoundingClientRect();
    const boxes = [...document.querySelectorAll("main .graph g.node")].map((g) => {
      const [name, shown, sub] = [g.querySelector("title"), ...g.querySelectorAll("text")];
      const rect = g.querySelector("rect").getBoundingClientRect();
      const label = shown.getBoundingClientRect();
      return { name: name.textContent.split("\n")[0], title: name.textContent, shown: shown.textContent, sub: sub.textContent,
        fits: label.right <= rect.right + 0.5 };
    });
    return { boxes, frameRight: frame.right, pictureRight: picture.right };
  });
  await page.setViewportSize({ width: 1400, height: 900 });

  await view(page, "logs");
  await page.waitForSelector("main .logs, main .error");
  seen.logs = await text(page);

  // The status bar: a feed that brings nothing is lagging; a dropped
  // connection shows and comes back by itself.
  holdFrames = true;
  await page.waitForSelector(".conn-lagging");
  seen.lagging = await text(page, ".conn");
  holdFrames = false;
  await page.waitForSelector(".conn-open");
  await current.close();
  await page.waitForSelector(".conn-closed");
  seen.disconnected = await text(page, ".conn");
  await page.waitForSelector(".conn-open");
  seen.reconnected = true;

  // Replay: the frames seen above played back from a recording, with the
  // progress report from a file beside it.
  const progress = await (await page.request.get(new URL("api/progress", url).href)).text();
  await page.route((u) => u.pathname.endsWith("/recording.ndjson"), (r) =>
    r.fulfill({ contentType: "application/x-ndjson", body: frames.map((f) => String(f)).join("\n") + "\n" }));
  await page.route((u) => u.pathname.endsWith("/demo-progress.json"), (r) => r.fulfill({ contentType: "application/json", body: progress }));
  await page.goto(new URL("?replay=./recording.ndjson", url).href);
  await page.waitForSelector(".conn-replay");
  await page.waitForSelector("main .prefix .stack");
  seen.replay = await text(page);
  await view(page, "data");
  await page.waitForFunction(() => /Compression by prefix/.test(document.querySelector("main")?.textContent ?? "")
    && document.querySelectorAll("main table").length >= 1);
  seen.replayData = await text(page);
} catch (error) {
  seen.failure = String(error?.stack ?? error);
} finally {
  await browser.close();
}
// Exits once the result has reached the pipe: an exit straight after a long
// write to a pipe cuts it short.
process.stdout.write(JSON.stringify(seen) + "\n", () => process.exit(0));
