// Opens the dashboard served at the given address in headless Chromium and
// walks its views. Prints one JSON object with what it saw; the Python test
// that starts the scheduler judges it.
//
// usage: node smoke.mjs <dashboard url> <worker address> live|static
// "static": the scheduler has no live-update route, so only the views that
// read reports are walked.

import { chromium } from "playwright-core";

const [url, worker, mode] = process.argv.slice(2);
const seen = { console: [], pageErrors: [], title: null, live: false, workerListed: false, workerDetail: null, tasks: null, groups: null, logs: null };

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  page.on("console", (m) => seen.console.push(m.text()));
  page.on("pageerror", (e) => seen.pageErrors.push(String(e)));
  await page.goto(url);
  seen.title = await page.title();
  await page.waitForSelector("nav a.active");
  if (mode === "live") {
    await page.waitForSelector(".conn-open");
    seen.live = true;
    await page.waitForFunction(() => /workers\s*1(?!\d)/.test(document.querySelector(".status")?.textContent ?? ""));

    await page.click('nav a[data-view="workers"]');
    await page.waitForSelector(`main a:text-is("${worker}")`);
    seen.workerListed = true;
    await page.click(`main a:text-is("${worker}")`);
    // Either the worker's tasks or the API's error, never nothing.
    await page.waitForSelector("main h3, main .error");
    seen.workerDetail = await page.textContent("main");
  }

  await page.click('nav a[data-view="tasks"]');
  await page.waitForSelector("main table, main .error, main p.muted");
  seen.tasks = await page.textContent("main");

  await page.click('nav a[data-view="groups"]');
  await page.waitForSelector("main .graph, main .error, main p.muted");
  seen.groups = await page.textContent("main");

  await page.click('nav a[data-view="logs"]');
  await page.waitForSelector("main .logs, main .error");
  seen.logs = await page.textContent("main");
} catch (error) {
  seen.failure = String(error);
} finally {
  await browser.close();
}
console.log(JSON.stringify(seen));
