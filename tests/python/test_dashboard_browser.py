"""The dashboard's front end in a real browser: headless Chromium, driven by
playwright-core, opens the page a scheduler serves and walks every view
while the cluster runs a real graph. Skipped where Chromium, a usable node
or the front end's npm packages are missing, except in CI (CI set), where
scripts/setup has installed them all and a skip would hide that it did not."""

import importlib.util
import json
import os
import pathlib
import re
import shutil
import subprocess
import threading
import time

import pytest

import zelkor

ROOT = pathlib.Path(__file__).resolve().parents[2]
APP = ROOT / "dashboard"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DEADLINE = 120


def usable_node():
    """The node the dashboard's build would use (scripts/find_node.py), or None."""
    spec = importlib.util.spec_from_file_location("find_node", ROOT / "scripts" / "find_node.py")
    finder = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(finder)
    found, _ = finder.find()
    return found[0] if found else None


NODE = usable_node()
MISSING = [what for what, there in [
    ("chromium", os.path.exists(CHROMIUM)),
    ("node ^20.19 or >= 22.12", NODE is not None),
    ("the dashboard's npm packages", (APP / "node_modules" / "playwright-core").is_dir()),
] if not there]


@pytest.fixture(autouse=True)
def browser_tools():
    if not MISSING:
        return
    if os.environ.get("CI"):
        pytest.fail("CI lacks %s, which scripts/setup installs" % ", ".join(MISSING))
    pytest.skip("needs %s (scripts/setup)" % ", ".join(MISSING))


RELEASE = threading.Event()


def inc(x):
    return x + 1


def add(x, y):
    return x + y


def fail(x):
    raise ValueError("bad input %d" % x)


def held(x):
    # Stays processing until the browser has drawn it.
    RELEASE.wait(DEADLINE)
    return x


def maybe_fail_on_purpose(x):
    return x


def nap(x):
    time.sleep(0.25)
    return x


def tree_sum(c, futures):
    while len(futures) > 1:
        pairs = [c.submit(add, futures[i], futures[i + 1]) for i in range(0, len(futures) - 1, 2)]
        futures = pairs + (futures[-1:] if len(futures) % 2 else [])
    return futures[0]


def walk(url, worker, on_step):
    """Runs the browser script; answers its steps with `on_step(name)`."""
    proc = subprocess.Popen(
        [NODE, str(APP / "tests" / "smoke.mjs"), url, worker],
        cwd=APP, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "CHROMIUM": CHROMIUM},
    )
    watchdog = threading.Timer(DEADLINE, proc.kill)
    watchdog.start()
    try:
        last = ""
        for line in proc.stdout:
            if line.startswith("STEP "):
                on_step(line[5:].strip())
                proc.stdin.write("go\n")
                proc.stdin.flush()
            elif line.strip():
                last = line
        proc.wait(DEADLINE)
        assert proc.returncode == 0, proc.stderr.read()
        return json.loads(last)
    finally:
        watchdog.cancel()
        proc.kill()
        proc.wait()


def test_every_view_renders_a_running_cluster(tracing):
    RELEASE.clear()
    s = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
    workers = [zelkor.Worker(s.address, nthreads=2) for _ in range(2)]
    try:
        s.wait_for_workers(2, timeout=30)
        with zelkor.Client(s.address) as c:
            leaves = c.map(inc, range(64))
            total = tree_sum(c, leaves)
            assert total.result() == sum(range(1, 65))
            # Data on each worker, joined: one of them moves.
            left = c.scatter([b"a" * 200_000], workers=[workers[0].address])[0]
            right = c.scatter([b"b" * 200_000], workers=[workers[1].address])[0]
            assert len(c.submit(add, left, right).result()) == 400_000
            bad = c.submit(fail, 3)
            with pytest.raises(ValueError):
                bad.result()
            # Two groups whose long names differ only at their end.
            twins = [c.map(maybe_fail_on_purpose, range(i, i + 3)) for i in (0, 100)]
            c.gather(twins[0] + twins[1])
            # A long page: hundreds of values held on one worker.
            kept = [c.submit(inc, i, workers=[workers[0].address]) for i in range(1000, 1300)]
            c.gather(kept)
            # A Dask array's groups, and groups fed by its futures.
            import dask.array as da

            x = da.ones((40, 40), chunks=10)
            xs, ys = c.persist([x, x + x.T])
            zs = c.persist(ys + 1)
            assert c.compute(zs, sync=True).sum() == 40 * 40 * 3
            # Held on the first worker, so that the second has both its
            # threads for the naps below.
            blocker = c.submit(held, 7, workers=[workers[0].address])
            zelkor.record_event("client_phase_start", None,
                               [("phase", "compute"), ("trace_id", "4"), ("start_ns", str(zelkor.now_ns()))])
            more = []
            failed = []
            busy = []

            def on_step(name):
                if name == "sampled":
                    c.gather(c.map(inc, range(10_000, 10_400)))
                    return
                if name == "busy":
                    # Two threads busy for about three seconds.
                    start = time.time()
                    c.gather([c.submit(nap, i, workers=[workers[1].address]) for i in range(24)])
                    busy.append((start, time.time()))
                    return
                assert name == "graph"
                RELEASE.set()
                more.extend(c.map(add, range(30), range(30)))
                c.gather(more)
                # A failure while the page is open, for the task stream.
                failed.append(c.submit(fail, 5))
                zelkor.wait(failed, timeout=DEADLINE)

            seen = walk(s.dashboard_address + "/", workers[0].address, on_step)
            assert blocker.result() == 7
    finally:
        RELEASE.set()
        for w in workers:
            w.close()
        s.close()
        for w in workers:
            w.wait_closed()

    assert "failure" not in seen, (seen["failure"], {k: v for k, v in seen.items() if k.startswith(("graph", "stream", "group"))})
    assert seen["pageErrors"] == []
    check_reading(seen, workers, bad, twins)
    assert seen["title"] == "Zelkor · Dashboard"
    assert "Dashboard WebSocket connected" in seen["console"]
    assert not any(m.startswith("Failed to parse dashboard update") for m in seen["console"]), seen["console"]
    # Progress: every prefix of the graph with its bars, the report's figures.
    for prefix in ("inc", "add", "fail", "held"):
        assert prefix in seen["progress"], seen["progress"]
    assert "Submitted" in seen["progress"] and "Workerthreads4" in seen["progress"].replace(" ", "")
    # Workers: memory split, activity, a client's own samples and open phase.
    assert "managed" in seen["workers"] and "unmanaged" in seen["workers"]
    assert "Client CPU" in seen["workers"] and "Open phases1" in seen["workers"], seen["workers"]
    # The activity chart reads the two busy threads in the buckets wholly
    # inside the naps (the scheduler sends a bucket in several parts).
    start, stop = busy[0]
    inside = [cores for t, cores in seen["activity"] if t >= start + 0.5 and t + 0.5 <= stop - 0.5]
    assert len(inside) >= 3, (busy, seen["activity"])
    assert 1.6 <= sorted(inside)[len(inside) // 2] <= 2.3 and max(inside) <= 2.5, (busy, seen["activity"])
    # A worker holding hundreds of values: a page of them, not all.
    detail = seen["workerDetail"]
    assert workers[0].address in detail["text"]
    held_count = int(detail["text"].split("In memory (")[1].split(")")[0].replace(",", ""))
    assert held_count >= 300, detail["text"]
    assert detail["rows"] <= 100 and detail["height"] <= 4000, detail
    assert "matching tasks" in seen["tasks"]
    assert "Story" in seen["taskDetail"] and "Dependencies" in seen["taskDetail"]
    # The graph: every task, then the new graph with its tasks and generation.
    assert "erred 1" in seen["graph"] and "processing 1" in seen["graph"], seen["graph"]
    assert "processing" not in seen["graphAfter"].split("graph generation")[1], seen["graphAfter"]
    # The stream: a lane per worker thread and the scheduler's spans.
    threads = [lane for lane in seen["streamLanes"] if " · thread " in lane]
    assert threads and all(lane.split(" · ")[0] in {w.address for w in workers} for lane in threads)
    assert "scheduler spans" in seen["streamLanes"]
    # No lane for a thread a worker does not have; the failed task marked
    # on the lanes of the worker that ran it.
    assert all(int(lane.split(" · thread ")[1]) <= 2 for lane in threads), threads
    erred = [e for e in seen["streamErred"] if e["key"] == failed[0].key]
    assert erred and erred[0]["worker"] in {w.address for w in workers}, seen["streamErred"]
    assert erred[0]["lanes"] and all(lane.startswith(erred[0]["worker"]) for lane in erred[0]["lanes"]), erred
    # The 300 s window spans 300 s and draws every execution since the page
    # opened, the oldest folded (the page keeps 8 whole).
    window = seen["streamWindow"]
    assert float(window["window"]) == 300e9
    assert int(window["held"]) >= 31 and int(window["tasks"]) == int(window["held"]), window
    assert int(window["folded"]) > 0, window
    assert "Transfers in flight" in seen["data"] and "Compression by prefix" in seen["data"]
    assert "inc" in seen["groups"]
    # The group graph has the array's edges, those of a graph fed by
    # futures included.
    edges = set(seen["groupEdges"].split("\n"))
    assert f"{zs.name} → {ys.name}" in edges, edges
    assert any(e.startswith(f"{ys.name} → ") for e in edges), edges
    assert seen["logs"]


def contrast(a, b):
    def luminance(rgb):
        f = [(c / 255) / 12.92 if c / 255 <= 0.03928 else ((c / 255 + 0.055) / 1.055) ** 2.4 for c in rgb]
        return 0.2126 * f[0] + 0.7152 * f[1] + 0.0722 * f[2]
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def check_reading(seen, workers, bad, twins):
    """What a user reads: the header whole, the figures honest, names told
    apart, text legible in both themes."""
    addresses = {w.address for w in workers}
    # The live status has its ten members; with no worker the strip adds
    # the tasks waiting and those ready to run.
    assert seen["statusKeys"] == ["workers", "clients", "tasks", "tasks_processing", "tasks_memory", "tasks_waiting",
                                  "memory_total", "cloud", "region", "error_log_count"], seen["statusKeys"]
    assert seen["noWorkers"] == "no workers · 5 tasks wait", seen["noWorkers"]
    # Every figure of the header inside the window, none on top of another.
    for fit in seen["statusFit"]:
        assert not fit["overflows"], fit
        labels = " ".join(i["text"] for i in fit["items"])
        for label in ("workers", "waiting", "scheduler host", "graph #"):
            assert label in labels, (fit["width"], labels)
        for a, b in zip(fit["items"], fit["items"][1:]):
            assert a["right"] <= b["left"] or a["bottom"] <= b["top"], (fit["width"], a, b)
        assert all(0 <= i["left"] and i["right"] <= fit["width"] for i in fit["items"]), fit
    # The erred list names the worker the task failed on.
    erred = {row[0]: row[3] for row in seen["erredTasks"]}
    assert erred.get(bad.key) in addresses, seen["erredTasks"]
    # Labels and figures at 4.5:1 or more in both themes, the stream's span
    # names on their bars too.
    for theme in ("light", "dark"):
        weak = [(what, round(r, 2)) for what, r in seen["contrast " + theme] if r < 4.5]
        assert not weak, (theme, weak)
        names = seen["spanNames " + theme]
        ink = {"#000": (0, 0, 0), "#fff": (255, 255, 255)}
        assert names and all(contrast(ink[n["ink"]], n["bar"]) >= 4.5 for n in names), (theme, names)
    # Group boxes: a cut name keeps its end, so the twins read apart; the
    # whole name on hover; the last column inside the frame.
    groups = seen["groupBoxes"]
    boxes = {b["name"]: b for b in groups["boxes"]}
    twin_names = [n for n in boxes if n.startswith("maybe_fail_on_purpose-")]
    assert len(twin_names) == 2 and boxes[twin_names[0]]["shown"] != boxes[twin_names[1]]["shown"], groups
    assert all(b["fits"] and b["title"].startswith(b["name"]) for b in groups["boxes"]), groups
    assert not any(b["sub"].startswith("1 tasks") for b in groups["boxes"]), groups
    assert groups["pictureRight"] <= groups["frameRight"] + 0.5, groups
    # Data tables keep each prefix on one line at 1024 px.
    assert seen["prefixLines"] and all(lines == 1 for _, lines, _ in seen["prefixLines"]), seen["prefixLines"]
    # The graph: past the edge budget it says to zoom in; at the deepest
    # zoom every edge of the tasks in view is drawn and it says so.
    assert "zoom in for the rest" in seen["graphFitNote"], seen["graphFitNote"]
    deepest = seen["graphDeepest"]
    assert deepest["ownEdges"] == "true" and "zoom in" not in deepest["note"], deepest
    # The stream: whole, it counts the tasks in view; short of the
    # completions, it says it shows a sample.
    assert seen["streamWindow"]["sampled"] == "false" and re.search(r"\d tasks? in view", seen["streamInfo"]), seen["streamInfo"]
    # Following, a frame computes a small part of the lanes anew, and draws
    # them as a frame that computes them all does.
    refills = seen["streamRefills"]
    assert any(0 < total and done * 4 <= total for done, total in refills), refills
    redraw = seen["streamRedraw"]
    assert redraw["inked"] > 0 and redraw["differ"] <= max(20, redraw["inked"] // 100), redraw
    sampled = seen["streamSampled"]
    assert "a sample" in sampled["info"] and not re.search(r"tasks? in view", sampled["info"]), sampled
    assert int(sampled["received"]) < int(sampled["completed"]), sampled
    # The status bar follows the feed.
    assert "lagging" in seen["lagging"]
    assert "disconnected" in seen["disconnected"] and seen["reconnected"]
    # Replay: the recorded frames with the report file beside them.
    assert "inc" in seen["replay"] and "Submitted" in seen["replay"]
    assert "Compression by prefix" in seen["replayData"]
