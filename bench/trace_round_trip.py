"""The TCP round trip's road, hop by hop, from kernel tracepoints.

A scheduler and 8 one-thread workers (--workers N for another number) in
processes of their own and a client in this process (the layout of
bench_end_to_end.py), or with --pool a ProcessPoolExecutor of 8 processes;
no-op round trips under `perf record` of the scheduler and syscall
tracepoints of those processes. The client thread marks each round trip with
two cheap syscalls (getppid before submit, getuid after the result). Prints
the median time, from submit, of each step of the road (sends, wake-ups,
reads, hand-offs) and the syscalls, context switches and wake-ups per round
trip. Tracing adds about 1 us per syscall.

    PYTHONPATH=build/python .venv/bin/python bench/trace_round_trip.py [--pool | --workers N] [round_trips]

Needs `perf` and access to tracepoints (root, or perf_event_paranoid <= -1).
"""
import argparse
import collections
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests", "python")]
os.environ.setdefault("ZELKOR_SUMMARY", "off")

import end_to_end_tasks as tasks  # noqa: E402

EVENTS = "sched:sched_switch,sched:sched_wakeup,sched:sched_waking,raw_syscalls:sys_enter,raw_syscalls:sys_exit"
NR_READ, NR_SENDMSG, NR_FUTEX, NR_EPOLL_WAIT, NR_EPOLL_CTL = 0, 46, 202, 232, 233
NR_RECVFROM = 45
NR_GETPPID, NR_GETUID = 110, 102
FUTEX_WAKE, FUTEX_WAIT_BITSET = 1, 9


def start_zelkor(nworkers):
    import process_cluster
    import zelkor

    scheduler = process_cluster.start_scheduler([HERE])
    workers = process_cluster.WorkerProcesses(scheduler.address, nworkers, 1, [HERE])
    client = zelkor.Client(scheduler.address, connect_timeout=30)
    client.gather(client.map(tasks.sleep, [0.05] * 32), timeout=60)

    def close():
        client.close()
        workers.close()
        process_cluster.stop_scheduler(scheduler)

    roles = {scheduler.pid: "scheduler"}
    roles.update({w.pid: "worker" for w in workers.workers})
    return (lambda: client.submit(tasks.noop).result()), roles, close


def start_pool():
    import concurrent.futures

    executor = concurrent.futures.ProcessPoolExecutor(8)
    list(executor.map(tasks.sleep, [0.2] * 8))
    return (lambda: executor.submit(tasks.noop).result()), {p: "worker" for p in executor._processes}, executor.shutdown


def record(round_trip, pids, n, path):
    for _ in range(300):
        round_trip()
    perf = subprocess.Popen(["perf", "record", "-q", "-p", ",".join(map(str, pids)), "-o", path, "-e", EVENTS],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)  # perf attaches
    for _ in range(n):
        os.getppid()
        round_trip()
        os.getuid()
    time.sleep(0.2)
    perf.send_signal(signal.SIGINT)
    perf.wait()


LINE = re.compile(r"\s*\S+\s+(\d+)/(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+\S+:(\S+): (.*)")
Event = collections.namedtuple("Event", "t pid tid cpu kind nr arg")


def parse(path):
    text = subprocess.run(["perf", "script", "-i", path, "-F", "comm,pid,tid,cpu,time,event,trace"],
                          capture_output=True, text=True, check=True).stdout
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        pid, tid, cpu, t, name, rest = m.groups()
        t = float(t) * 1e6
        if name == "sys_enter":
            mm = re.match(r"NR (\d+) \(([^)]*)\)", rest)
            yield Event(t, int(pid), int(tid), int(cpu), "enter", int(mm.group(1)), mm.group(2).split(", "))
        elif name == "sys_exit":
            mm = re.match(r"NR (-?\d+) = (-?\d+)", rest)
            yield Event(t, int(pid), int(tid), int(cpu), "exit", int(mm.group(1)), int(mm.group(2)))
        elif name in ("sched_wakeup", "sched_waking"):
            mm = re.search(r"pid=(\d+) .*target_cpu=(\d+)", rest)
            yield Event(t, int(pid), int(tid), int(cpu), name, int(mm.group(1)), int(mm.group(2)))
        elif name == "sched_switch":
            yield Event(t, int(pid), int(tid), int(cpu), "switch", 0, rest)


def round_trips(events, client):
    trip = None
    for e in events:
        if e.tid == client and e.kind == "exit" and e.nr == NR_GETPPID:
            trip = [e]
        elif trip is not None:
            trip.append(e)
            if e.tid == client and e.kind == "enter" and e.nr == NR_GETUID:
                yield trip
                trip = None


def futex_op(e):
    return int(e.arg[1], 16) & 0x7F


class Road:
    """The marks of one round trip, in us from its start."""

    def __init__(self, trip):
        self.trip, self.t0, self.marks = trip, trip[0].t, {}

    def first(self, pred, after=-1.0):
        return next((e for e in self.trip if e.t > after and pred(e)), None)

    def mark(self, label, e):
        if e is not None:
            self.marks[label] = e.t - self.t0
        return e

    def exit_of(self, enter):
        return self.first(lambda e: e.tid == enter.tid and e.kind == "exit" and e.nr == enter.nr, enter.t)

    def woken(self, label, tid, after, before):
        w = self.first(lambda e: e.kind == "sched_wakeup" and e.nr == tid, after)
        if w is not None and w.t < before.t:
            self.mark(label, w)

    def ready(self, tid, after):
        """The thread's epoll_wait that returned events, after `after`."""
        return self.first(lambda e: e.tid == tid and e.kind == "exit" and e.nr == NR_EPOLL_WAIT and e.arg > 0, after)

    def arrival(self, tid, after, woken_label, ready_label):
        """The thread's first epoll_wait with events after `after`, marked
        with the wake-up that preceded it."""
        ready = self.ready(tid, after)
        if ready is not None:
            self.woken(woken_label, tid, after, ready)
            self.mark(ready_label, ready)
        return ready


def zelkor_road(trip, client, roles):
    r = Road(trip)
    send = r.mark("client: connection thread's first sendmsg", r.first(
        lambda e: e.pid == client and e.tid != client and e.kind == "enter" and e.nr == NR_SENDMSG))
    if send is None:
        return None
    conn = send.tid
    r.mark("client: that sendmsg returns", r.exit_of(send))
    s_ready = r.first(lambda e: roles.get(e.pid) == "scheduler" and e.kind == "exit" and e.nr == NR_EPOLL_WAIT
                      and e.arg > 0, send.t)
    if s_ready is None:
        return None
    sched = s_ready.tid
    r.woken("scheduler: woken", sched, send.t - 1, s_ready)
    r.mark("scheduler: epoll_wait returns", s_ready)
    r.mark("scheduler: read returns", r.first(lambda e: e.tid == sched and e.kind == "exit" and e.nr == NR_RECVFROM
                                                and e.arg > 0, s_ready.t))
    result = r.first(lambda e: roles.get(e.pid) == "worker" and e.kind == "enter" and e.nr == NR_SENDMSG, s_ready.t)
    if result is None:
        return None
    loop = result.tid
    w_ready = r.arrival(loop, s_ready.t, "worker loop: woken", "worker loop: epoll_wait returns")
    if w_ready is None:
        return None
    sends = [e for e in trip if e.tid == sched and e.kind == "enter" and e.nr == NR_SENDMSG
             and s_ready.t < e.t < w_ready.t]
    if sends:
        r.mark("scheduler: first sendmsg", sends[0])
        # The send to the task's worker: the one during which its loop is
        # woken, else the last one before the loop runs.
        wake = r.first(lambda e: e.kind == "sched_wakeup" and e.nr == loop and e.tid == sched, s_ready.t)
        task_send = sends[-1]
        if wake is not None and wake.t < w_ready.t:
            task_send = next((e for e in reversed(sends) if e.t < wake.t), task_send)
        r.mark("scheduler: sendmsg of the task starts", task_send)
        r.mark("scheduler: sendmsg of the task returns", r.exit_of(task_send))
    r.mark("worker loop: read returns", r.first(lambda e: e.tid == loop and e.kind == "exit" and e.nr == NR_RECVFROM
                                                  and e.arg > 0, w_ready.t))
    hand = r.mark("worker loop: wakes the executor", r.first(
        lambda e: e.tid == loop and e.kind == "enter" and e.nr == NR_FUTEX and futex_op(e) == FUTEX_WAKE, w_ready.t))
    if hand is not None:
        run = r.mark("executor: futex returns", r.first(
            lambda e: e.pid == result.pid and e.tid != loop and e.kind == "exit" and e.nr == NR_FUTEX, hand.t))
        if run is not None:
            r.mark("executor: waits for the next task", r.first(
                lambda e: e.tid == run.tid and e.kind == "enter" and e.nr == NR_FUTEX and futex_op(e) == FUTEX_WAIT_BITSET,
                run.t))
    r.mark("worker loop: sendmsg of the result", result)
    r.mark("worker loop: that sendmsg returns", r.exit_of(result))
    s2 = r.arrival(sched, result.t, "scheduler: woken by the result", "scheduler: epoll_wait returns (result)")
    if s2 is None:
        return None
    out = r.mark("scheduler: sendmsg to the client", r.first(
        lambda e: e.tid == sched and e.kind == "enter" and e.nr == NR_SENDMSG, s2.t))
    if out is None:
        return None
    r.mark("scheduler: that sendmsg returns", r.exit_of(out))
    c2 = r.arrival(conn, out.t, "client: connection thread woken", "client: connection thread's epoll_wait returns")
    if c2 is None:
        return None
    wake = r.mark("client: connection thread wakes the caller", r.first(
        lambda e: e.tid == conn and e.kind == "enter" and e.nr == NR_FUTEX and futex_op(e) == FUTEX_WAKE, c2.t))
    back = r.mark("client: the caller's futex returns", r.first(
        lambda e: e.tid == client and e.kind == "exit" and e.nr == NR_FUTEX, c2.t))
    if back is not None and wake is not None:
        ctl = r.mark("client: the caller posts to the connection thread (epoll_ctl)", r.first(
            lambda e: e.tid == client and e.kind == "enter" and e.nr == NR_EPOLL_CTL, back.t))
        if ctl is not None:
            r.mark("client: that epoll_ctl returns", r.exit_of(ctl))
    r.marks["round trip ends"] = trip[-1].t - r.t0
    return r.marks


def scheduler_pattern(trip, roles):
    """The scheduler's reads and sends (in bytes) until a worker sends its
    result, e.g. "read 391, send 285, send 77"."""
    steps = []
    for e in trip:
        if roles.get(e.pid) == "worker" and e.kind == "enter" and e.nr == NR_SENDMSG:
            break
        if roles.get(e.pid) == "scheduler" and e.kind == "exit" and e.arg > 0 and e.nr in (NR_RECVFROM, NR_SENDMSG):
            steps.append("%s %d" % ("read" if e.nr == NR_RECVFROM else "send", e.arg))
    return ", ".join(steps)


def counts(trip, totals):
    waking = {}
    for e in trip:
        if e.kind == "enter":
            totals["syscalls"] += 1
        elif e.kind == "switch":
            totals["context switches"] += 1
        elif e.kind == "sched_waking":
            waking[e.nr] = e.t
        elif e.kind == "sched_wakeup":
            remote = e.arg != e.cpu
            totals["wake-ups to another CPU" if remote else "wake-ups on the waker's CPU"] += 1
            if e.nr in waking:
                totals.setdefault("_remote" if remote else "_local", []).append(e.t - waking.pop(e.nr))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("round_trips", nargs="?", type=int, default=1000)
    layout = parser.add_mutually_exclusive_group()
    layout.add_argument("--pool", action="store_true", help="trace ProcessPoolExecutor instead")
    layout.add_argument("--workers", type=int, default=8, help="zelkor worker processes (default 8)")
    opts = parser.parse_args()
    round_trip, roles, close = start_pool() if opts.pool else start_zelkor(opts.workers)
    client = os.getpid()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "perf.data")
        try:
            record(round_trip, [client, *roles], opts.round_trips, path)
        finally:
            close()
        trips = list(round_trips(parse(path), client))
    marks, totals = collections.defaultdict(list), collections.Counter()
    patterns = collections.Counter()
    for trip in trips:
        counts(trip, totals)
        if not opts.pool:
            patterns[scheduler_pattern(trip, roles)] += 1
            road = zelkor_road(trip, client, roles)
            for label, t in (road or {}).items():
                marks[label].append(t)
    n = len(trips)
    print("%d round trips traced, median %.1f us (traced)" % (n, statistics.median(t[-1].t - t[0].t for t in trips)))
    if marks:
        print("\n%-66s %8s %6s" % ("step (median of the round trips that had it)", "us", "share"))
        for label, ts in sorted(marks.items(), key=lambda kv: statistics.median(kv[1])):
            print("%-66s %8.1f %5.0f%%" % (label, statistics.median(ts), 100.0 * len(ts) / n))
    if patterns:
        print("\nthe scheduler's reads and sends before the worker's result (bytes), most common first:")
        for pattern, count in patterns.most_common(5):
            print("  %5.1f%%  %s" % (100.0 * count / n, pattern))
    print("\nper round trip:")
    for key in ("syscalls", "context switches", "wake-ups to another CPU", "wake-ups on the waker's CPU"):
        print("  %-30s %6.2f" % (key, totals[key] / n))
    for key, name in (("_remote", "to another CPU"), ("_local", "on the waker's CPU")):
        if totals.get(key):
            print("  waker's time in a wake-up %s (sched_waking -> sched_wakeup): median %.1f us"
                  % (name, statistics.median(totals[key])))


if __name__ == "__main__":
    main()
