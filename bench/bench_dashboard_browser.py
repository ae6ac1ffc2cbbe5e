"""The dashboard in a real browser under load: headless Chromium opens every
view of a scheduler that holds 10^5 tasks (half finished, some erred, the
rest waiting on a task that does not end; 8 worker processes of two
threads), first with the cluster otherwise idle, then while a client runs a
map of no-op tasks at about 8,000 tasks/s.

    PYTHONPATH=build/python .venv/bin/python bench/bench_dashboard_browser.py \\
        [--quick] [--front before=/path/to/old/dist --front after=dashboard/dist]

Per phase, front end and view it reports: the first render (from the
navigation to the view's content, in ms), the frame interval p50/p95 (ms,
from requestAnimationFrame) while following the live feed, while zooming
with the wheel and while dragging, and the page's longest task (ms) and its
tasks over 200 ms (PerformanceObserver "longtask"). Goals: p95 frame at most
50 ms and no task over 200 ms in every view.

--front serves a front end from a build directory in place of the one the
scheduler embeds (the reports and the live feed still come from the
scheduler), so that two front ends are measured side by side in one run,
alternating under the same load. Without it the embedded one is measured.
Needs chromium (/usr/bin/chromium), node and dashboard/node_modules.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTS = os.path.join(ROOT, "tests", "python")
sys.path[:0] = [HERE, TESTS]

from bench_dashboard_reports import THREADS, TIMEOUT, WORKERS, hold_tasks  # noqa: E402

os.environ.setdefault("ZELKOR_SUMMARY", "off")


class Map:
    """No-op tasks at about `rate` a second, in batches every 100 ms, from a
    client of its own; a batch's futures are dropped once it finished."""

    def __init__(self, address, rate, tasks):
        import zelkor
        self.client = zelkor.Client(address, connect_timeout=30)
        self.rate, self.tasks = rate, tasks
        self.stop = threading.Event()
        self.done = 0
        self.started = self.ended = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        batch = max(1, self.rate // 10)
        flight = []
        n = 0
        self.started = time.monotonic()
        tick = self.started
        while not self.stop.is_set():
            flight.append(self.client.map(self.tasks.noop, range(n, n + batch)))
            n += batch
            while len(flight) > 4:  # the cluster falls behind: wait for it
                self.client.gather(flight.pop(0), timeout=TIMEOUT)
                self.done += batch
            tick += 0.1
            self.stop.wait(max(0.0, tick - time.monotonic()))
        for f in flight:
            self.client.gather(f, timeout=TIMEOUT)
            self.done += batch
        self.ended = time.monotonic()

    def close(self):
        self.stop.set()
        self.thread.join(TIMEOUT)
        self.client.close()
        return self.done / max(1e-9, self.ended - self.started)


def fmt(v, digits=0):
    return "-" if v is None else ("%.*f" % (digits, v))


def print_run(run):
    print("\n%s, front end %r (heap %.0f MB)%s" % (run["phase"], run["front"], run.get("heap_mb", 0),
                                                   "; page errors: %s" % run["errors"] if run.get("errors") else ""))
    print("  %-13s %8s %6s | %-15s | %-15s | %-15s | %9s %6s" % (
        "view", "first ms", "task", "follow p50/p95", "zoom p50/p95", "drag p50/p95", "longest", ">200"))
    for v in run["views"]:
        parts = []
        longest, over = v.get("first_render_longest_task", 0), 0
        for phase in ("following", "zooming", "dragging"):
            s = v[phase]
            parts.append("%6s / %6s" % (fmt(s["p50"], 1), fmt(s["p95"], 1)))
            longest = max(longest, s["longest_task"])
            over += s["tasks_over_200"]
        worst = max(v[p]["p95"] or 0 for p in ("following", "zooming", "dragging"))
        flag = "" if worst <= 50 and longest <= 200 else "  missed"
        print("  %-13s %8s %6s | %s | %s | %s | %9s %6d%s" % (
            v["view"], fmt(v["first_render_ms"]), fmt(v["first_render_longest_task"]), parts[0], parts[1], parts[2],
            fmt(longest), over, flag))
    s = run.get("stream") or {}
    if s:
        print("  task stream, last 300 s: window %s s, %s tasks drawn, %s held, %s folded" % (
            fmt(float(s.get("window", "nan")) / 1e9 if s.get("window") else None), s.get("tasks", "-"),
            s.get("held", "-"), s.get("folded", "-")))
        if s.get("sampled"):
            print("  task stream sampled: %s; %s of %s completions reached the page" % (
                s["sampled"], s.get("received", "-"), s.get("completed", "-")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="10^4 tasks, shorter phases")
    parser.add_argument("--front", action="append", default=[], metavar="LABEL=DIR",
                        help="a front end's build directory to serve in place of the embedded one (repeatable)")
    parser.add_argument("--rate", type=int, default=8000, help="tasks a second of the map phase")
    args = parser.parse_args()

    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    # The node the dashboard's build uses: the PATH's, or the Node.js wheel's.
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    import find_node
    found, _ = find_node.find()
    if not (os.path.exists(chromium) and found
            and os.path.isdir(os.path.join(ROOT, "dashboard", "node_modules", "playwright-core"))):
        sys.exit("needs chromium, node ^20.19 or >= 22.12 and the dashboard's npm packages (scripts/setup)")
    node = found[0]
    fronts = {}
    for f in args.front:
        label, _, path = f.partition("=")
        fronts[label] = os.path.abspath(path)
    fronts = fronts or {"embedded": ""}

    import end_to_end_tasks as tasks
    import process_cluster
    import zelkor

    total = 10_000 if args.quick else 100_000
    held = "10^4" if args.quick else "10^5"
    scheduler = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
    workers = process_cluster.WorkerProcesses(scheduler.address, WORKERS, THREADS, [HERE])
    client = zelkor.Client(scheduler.address, connect_timeout=30)
    running = None
    try:
        finished, erred, waiting = hold_tasks(scheduler, client, tasks, total)
        print("scheduler holds %d tasks (%d finished, %d erred, %d waiting), %d workers of %d threads; load %.1f"
              % (scheduler.n_tasks, len(finished), len(erred), len(waiting) + 1, WORKERS, THREADS, os.getloadavg()[0]))

        config = {
            "url": scheduler.dashboard_address + "/", "worker": workers[0].address, "task": erred[0].key,
            "phases": ["%s tasks" % held, "%s tasks and a map at %d tasks/s" % (held, args.rate)], "fronts": fronts,
            "follow_s": 2 if args.quick else 4, "zoom_s": 2 if args.quick else 3, "drag_s": 2 if args.quick else 3,
            "warm_s": 3 if args.quick else 10,
        }
        proc = subprocess.Popen([node, os.path.join(HERE, "dashboard_frames.mjs"), json.dumps(config)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                env={**os.environ, "CHROMIUM": chromium})
        last = ""
        loads = []
        for line in proc.stdout:
            if line.startswith("STEP "):
                phase = line[5:].strip()
                loads.append(os.getloadavg()[0])
                if "map" in phase:
                    running = Map(scheduler.address, args.rate, tasks)
                proc.stdin.write("go\n")
                proc.stdin.flush()
            elif line.strip():
                last = line
        proc.wait(TIMEOUT)
        loads.append(os.getloadavg()[0])
        rate = running.close() if running else None
        running = None
        result = json.loads(last)
        for run in result["runs"]:
            print_run(run)
        if rate is not None:
            print("\nthe map ran at %.0f tasks/s (asked %d)" % (rate, args.rate))
        print("load average at the phases' starts and the end: %s" % ", ".join("%.1f" % x for x in loads))
        if "failure" in result:
            print("\nthe browser run failed: %s" % result["failure"])
    finally:
        if running:
            running.close()
        client.close()
        workers.close()
        scheduler.close()


if __name__ == "__main__":
    main()
