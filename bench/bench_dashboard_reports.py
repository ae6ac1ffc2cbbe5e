"""The dashboard against a big scheduler: 10^5 tasks known (half finished,
some erred, the rest waiting on a task that does not end), 8 worker
processes of two threads each (one of them holds the task that never ends), the scheduler in this process with its
dashboard on a loopback port.

    PYTHONPATH=build/python .venv/bin/python bench/bench_dashboard_reports.py [--quick]

Measures:
  reports      latency of every /api report the front end reads, over one
               kept-alive HTTP connection: p50, p95 and max in ms (goal: p95
               at most 100 ms)
  live update  the scheduler's time to build one live update, from the
               "dashboard_update_ns" of the updates a WebSocket receives
               (goal: at most 10 ms)
  throughput   no-op tasks per second through the loaded scheduler, with and
               without a browser attached, in alternating rounds (goal: less
               than 10% lower with it). The browser is another process that
               reads the live feed and polls the reports as the graph, task
               stream and progress views do (the heaviest of them together).
"""
import argparse
import base64
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests", "python")
sys.path[:0] = [HERE, TESTS]

os.environ.setdefault("ZELKOR_SUMMARY", "off")
WORKERS = 8
THREADS = 2
TIMEOUT = 1800


def fail(x):
    raise ValueError("bad input %d" % x)


# --- a minimal WebSocket reader (text frames from the server, unmasked) ---

def ws_open(url):
    parts = urllib.parse.urlsplit(url)
    sock = socket.create_connection((parts.hostname, parts.port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    path = parts.path.rstrip("/") + "/ws"
    sock.sendall((
        "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, parts.hostname, parts.port, key)
    ).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the WebSocket handshake")
        head += chunk
    status = head.split(b"\r\n", 1)[0]
    if b" 101 " not in status:
        raise ConnectionError("WebSocket refused: %r" % status)
    return sock, bytearray(head.split(b"\r\n\r\n", 1)[1])


def ws_texts(sock, buf):
    """Yields every text message until the connection ends."""
    def need(n):
        while len(buf) < n:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            buf.extend(chunk)

    message = bytearray()
    try:
        while True:
            need(2)
            fin, opcode, length = buf[0] & 0x80, buf[0] & 0x0F, buf[1] & 0x7F
            at = 2
            if length == 126:
                need(4)
                length, at = int.from_bytes(buf[2:4], "big"), 4
            elif length == 127:
                need(10)
                length, at = int.from_bytes(buf[2:10], "big"), 10
            need(at + length)
            payload = bytes(buf[at:at + length])
            del buf[:at + length]
            if opcode == 8:
                return
            if opcode in (0, 1):
                message.extend(payload)
                if fin:
                    yield message.decode()
                    message = bytearray()
    except (EOFError, OSError):
        return


# --- the browser stand-in (a process of its own) ---

def browser(url):
    """Reads the feed and polls reports as the graph, stream and progress
    views do, until its standard input closes."""
    generation = [None]
    stop = threading.Event()

    def feed():
        sock, buf = ws_open(url)
        for text in ws_texts(sock, buf):
            generation[0] = json.loads(text)["graph_generation"]
            if stop.is_set():
                break
        sock.close()

    threading.Thread(target=feed, daemon=True).start()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)

    def get(route):
        conn.request("GET", "/api/" + route)
        return json.loads(conn.getresponse().read())

    shown, cursor, last_graph, tick = None, 0, 0.0, 0
    while not stop.is_set():
        now = time.monotonic()
        if generation[0] is not None and generation[0] != shown and now - last_graph > 3:
            g = get("graph")
            shown, cursor, last_graph = g["generation"], g["cursor"], now
        elif shown is not None:
            cursor = get("graph/transitions?since=%d" % cursor)["cursor"]
        if tick % 2 == 0:
            get("progress")
            get("spans?limit=5000&start_ns=%d" % (time.time_ns() - 30 * 10**9))
        tick += 1
        stop.wait(1.0)


# --- the measurements ---

def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def report_latencies(url, routes, samples):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    out = {}
    for route in routes:
        times = []
        size = 0
        for i in range(samples + 2):
            start = time.perf_counter()
            conn.request("GET", "/api/" + route)
            reply = conn.getresponse()
            body = reply.read()
            elapsed = time.perf_counter() - start
            if reply.status != 200:
                raise RuntimeError("%s answered %d" % (route, reply.status))
            if i >= 2:  # the first two warm the caches
                times.append(elapsed * 1e3)
            size = len(body)
        out[route] = {"p50_ms": percentile(times, 0.5), "p95_ms": percentile(times, 0.95),
                      "max_ms": max(times), "bytes": size}
    conn.close()
    return out


def update_build_times(url, seconds):
    sock, buf = ws_open(url)
    builds, sizes = [], []
    deadline = time.monotonic() + seconds
    for text in ws_texts(sock, buf):
        update = json.loads(text)
        sizes.append(len(text))
        for point in update["scheduler_timeseries"]:
            builds.append(point["dashboard_update_ns"] / 1e6)
        if time.monotonic() > deadline:
            break
    sock.close()
    builds = builds[2:]  # the first covers the idle time before the connection
    return {"p50_ms": percentile(builds, 0.5), "p95_ms": percentile(builds, 0.95), "max_ms": max(builds),
            "updates": len(builds), "frame_bytes": int(statistics.median(sizes))}


def hold_tasks(scheduler, client, tasks, total):
    """Brings the scheduler to `total` tasks: half finished and held, some
    erred, the rest waiting on one task that sleeps through the whole run.
    Returns the futures (finished, erred, waiting)."""
    import zelkor
    scheduler.wait_for_workers(WORKERS, timeout=60)
    client.gather(client.map(tasks.sleep, [0.05] * (4 * WORKERS * THREADS)), timeout=60)
    finished = client.map(tasks.inc, range(total // 2))
    client.gather(finished, timeout=TIMEOUT)
    erred = client.map(fail, range(total // 100))
    zelkor.wait(erred, timeout=TIMEOUT)
    blocker = client.submit(tasks.sleep, 3600)
    waiting = client.map(tasks.add, [blocker] * (total - len(finished) - len(erred) - 1), range(total))
    deadline = time.monotonic() + 120
    while scheduler.n_tasks < total and time.monotonic() < deadline:
        time.sleep(0.1)
    return finished, erred, waiting


def throughput(client, tasks, n):
    start = time.perf_counter()
    client.gather(client.map(tasks.noop, range(n)), timeout=300)
    return n / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="10^4 tasks, fewer samples")
    parser.add_argument("--browser", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.browser:
        return browser(args.browser)

    import end_to_end_tasks as tasks
    import process_cluster
    import zelkor

    total = 10_000 if args.quick else 100_000
    samples = 10 if args.quick else 40
    rounds = 2 if args.quick else 4
    batch = 5_000 if args.quick else 20_000

    zelkor.enable_tracing(100_000)
    scheduler = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
    workers = process_cluster.WorkerProcesses(scheduler.address, WORKERS, THREADS, [HERE])
    client = zelkor.Client(scheduler.address, connect_timeout=30)
    url = scheduler.dashboard_address + "/"
    try:
        finished, erred, waiting = hold_tasks(scheduler, client, tasks, total)
        print("scheduler holds %d tasks (%d finished, %d erred, %d waiting), %d workers; load %s"
              % (scheduler.n_tasks, len(finished), len(erred), len(waiting) + 1, WORKERS, os.getloadavg()))

        worker = workers[0].address
        some_key = finished[0].key
        erred_key = erred[0].key
        cursor = json.loads(urllib.request.urlopen(url + "api/graph", timeout=60).read())["cursor"]
        routes = [
            "progress", "groups", "groups/graph", "graph", "graph/transitions?since=%d" % max(0, cursor - 1000),
            "tasks?limit=50", "tasks?state=erred&limit=50", "tasks?prefix=inc&limit=100",
            "task/" + urllib.parse.quote(some_key, safe=""), "story/" + urllib.parse.quote(erred_key, safe=""),
            "logs?level=info&limit=500", "spans?limit=5000", "transfers?limit=15", "transfers/prefixes",
            "compression/prefixes", "erred?limit=1",
        ]
        routes.append("workers/%s?limit=1000" % urllib.parse.quote(worker, safe=""))

        latencies = report_latencies(url, routes, samples)
        print("\nreport latency (%d samples each, sequential; load %.1f)" % (samples, os.getloadavg()[0]))
        print("  %-44s %9s %9s %9s %10s" % ("route", "p50 ms", "p95 ms", "max ms", "bytes"))
        for route, r in latencies.items():
            flag = "" if r["p95_ms"] <= 100 else "  > 100 ms"
            print("  %-44s %9.2f %9.2f %9.2f %10d%s" % (route[:44], r["p50_ms"], r["p95_ms"], r["max_ms"], r["bytes"], flag))

        builds = update_build_times(url, 3 if args.quick else 6)
        print("\nlive update build: p50 %.3f ms, p95 %.3f ms, max %.3f ms over %d updates; frame %d bytes"
              % (builds["p50_ms"], builds["p95_ms"], builds["max_ms"], builds["updates"], builds["frame_bytes"]))

        # Throughput with and without a browser, alternating.
        throughput(client, tasks, batch // 4)
        alone, watched = [], []
        for _ in range(rounds):
            alone.append(throughput(client, tasks, batch))
            viewer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--browser", url],
                                      stdin=subprocess.PIPE, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
            time.sleep(4)  # connected, first graph fetched
            try:
                watched.append(throughput(client, tasks, batch))
            finally:
                viewer.stdin.close()
                viewer.wait(30)
        a, w = statistics.median(alone), statistics.median(watched)
        print("\nthroughput (%d no-op tasks a round, %d rounds each; load %.1f)" % (batch, rounds, os.getloadavg()[0]))
        print("  without a browser: %s tasks/s (median %.0f)" % (", ".join("%.0f" % x for x in alone), a))
        print("  with a browser:    %s tasks/s (median %.0f)" % (", ".join("%.0f" % x for x in watched), w))
        print("  change: %+.1f%%" % ((w / a - 1) * 100))
    finally:
        client.close()
        workers.close()
        scheduler.close()


if __name__ == "__main__":
    main()
