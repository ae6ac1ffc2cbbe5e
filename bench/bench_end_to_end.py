"""End to end, side by side on one machine in one run: zelkor over TCP
loopback (scheduler and workers in processes of their own), zelkor in one
process (in-process transport), concurrent.futures.ProcessPoolExecutor and
Dask's local threaded scheduler (dask.threaded.get).

    PYTHONPATH=build/python .venv/bin/python bench/bench_end_to_end.py [--quick]

Workloads:
  round trip   one no-op submit, then its result, repeated: p50 and p99 in us
  map no-op    10^5 no-op tasks: tasks/s
  map 100us    10^5 tasks of 100 us of pure-Python work: tasks/s
  chain        10^4 tasks, each depending on the previous one: tasks/s
  fan          10^4 tasks with 1 MiB numpy results, reduced pairwise: seconds

Eight worker threads in total everywhere: zelkor over TCP runs 8 worker
processes of 1 thread; zelkor in one process runs 1 worker of 8 threads;
the pool has 8 processes; Dask's threaded scheduler 8 threads. One more
zelkor cluster over TCP has 2 worker processes of 1 thread, to show how the
round trip grows with the number of worker processes.

With --builds DIR [DIR ...] the zelkor runners of each build tree (its
python/ holds the module) run in a child process of their own, one build
after the other for each workload, beside the pool and Dask of this
process: builds compared in one run, and the goals given for each.
"""
import argparse
import concurrent.futures
import json
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests", "python")
sys.path[:0] = [HERE, TESTS]

import end_to_end_tasks as tasks  # noqa: E402

THREADS = 8
# The scheduler's periodic summary on standard error would interleave with the table.
os.environ.setdefault("ZELKOR_SUMMARY", "off")
FULL = {"round_trips": 2000, "map": 100_000, "chain": 10_000, "fan": 10_000}
QUICK = {"round_trips": 300, "map": 5_000, "chain": 500, "fan": 256}
TIMEOUT = 1800


def fan_total(n):
    """The value of every element of the reduced array."""
    return float(n * (n - 1) // 2)


class Pool:
    """concurrent.futures.ProcessPoolExecutor with 8 processes; `map` with the
    default chunk size of 1, or with `chunksize` when given."""

    def __init__(self, executor, chunksize=None):
        self.executor = executor
        self.chunksize = chunksize
        self.name = "ProcessPoolExecutor" + (" chunksize=auto" if chunksize else "")

    @classmethod
    def start(cls):
        executor = concurrent.futures.ProcessPoolExecutor(THREADS)
        # All processes up before any timing (and before other runners start threads).
        list(executor.map(tasks.sleep, [0.2] * THREADS))
        return cls(executor)

    def round_trip(self):
        self.executor.submit(tasks.noop).result()

    def map(self, fn, args):
        chunk = self.chunksize(len(args)) if self.chunksize else 1
        return list(self.executor.map(fn, args, chunksize=chunk))

    def chain(self, n):
        x = 0
        for _ in range(n):
            x = self.executor.submit(tasks.inc, x).result()
        return x

    def fan(self, n):
        # Results come back to this process: pair any two values present.
        window = 2 * THREADS
        running, values, next_leaf = set(), [], 0
        while next_leaf < n or running or len(values) > 1:
            while len(values) >= 2:
                running.add(self.executor.submit(tasks.add, values.pop(), values.pop()))
            while next_leaf < n and len(running) < window:
                running.add(self.executor.submit(tasks.leaf, next_leaf))
                next_leaf += 1
            if running:
                done, running = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
                values.extend(f.result() for f in done)
        return values[0]

    def close(self):
        if self.chunksize is None:
            self.executor.shutdown()


class DaskThreaded:
    """dask.threaded.get with 8 threads, one graph per workload."""

    name = "dask.threaded.get"

    def __init__(self):
        import dask.threaded

        self.get = dask.threaded.get

    def round_trip(self):
        self.get({"x": (tasks.noop,)}, "x", num_workers=THREADS)

    def map(self, fn, args):
        graph = {("t", i): (fn, a) for i, a in enumerate(args)}
        return self.get(graph, list(graph), num_workers=THREADS)

    def chain(self, n):
        graph = {("c", 0): (tasks.inc, 0)}
        for i in range(1, n):
            graph[("c", i)] = (tasks.inc, ("c", i - 1))
        return self.get(graph, ("c", n - 1), num_workers=THREADS)

    def fan(self, n):
        graph = {("r", 0, i): (tasks.leaf, i) for i in range(n)}
        level, width = 0, n
        while width > 1:
            for i in range(0, width - 1, 2):
                graph[("r", level + 1, i // 2)] = (tasks.add, ("r", level, i), ("r", level, i + 1))
            if width % 2:
                graph[("r", level + 1, width // 2)] = ("r", level, width - 1)
            level, width = level + 1, (width + 1) // 2
        return self.get(graph, ("r", level, 0), num_workers=THREADS)

    def close(self):
        pass


class Zelkor:
    """A zelkor client; `close` ends whatever the runner started."""

    def __init__(self, name, client, closers):
        self.name = name
        self.client = client
        self.closers = closers

    @classmethod
    def over_tcp(cls, processes=THREADS):
        import process_cluster
        import zelkor

        scheduler = process_cluster.start_scheduler([HERE])
        workers = None
        try:
            workers = process_cluster.WorkerProcesses(scheduler.address, processes, 1, [HERE])
            client = zelkor.Client(scheduler.address, connect_timeout=30)
        except BaseException:
            if workers is not None:
                workers.close()
            process_cluster.stop_scheduler(scheduler)
            raise
        # The scheduler goes before the workers: they then leave on their
        # own. Killed first, each would be a worker lost while the
        # scheduler still holds the closed client's keys, and what it held
        # would be computed again on the others.
        runner = cls("zelkor tcp (%d proc x 1 thread)" % processes, client,
                     [client.close, lambda: process_cluster.stop_scheduler(scheduler), workers.close])
        runner.wait_for_workers(processes)
        return runner

    @classmethod
    def in_process(cls):
        import zelkor

        scheduler = zelkor.Scheduler()
        worker = zelkor.Worker(scheduler, nthreads=THREADS)
        client = zelkor.Client(scheduler)
        runner = cls("zelkor in-process (1 x 8 threads)", client, [client.close, worker.close, scheduler.close])
        scheduler.wait_for_workers(1, timeout=60)
        return runner

    def wait_for_workers(self, count):
        # Every worker must have taken a task before timing starts.
        self.client.gather(self.client.map(tasks.sleep, [0.05] * (4 * count)), timeout=60)

    def round_trip(self):
        self.client.submit(tasks.noop).result(timeout=TIMEOUT)

    def map(self, fn, args):
        return self.client.gather(self.client.map(fn, args), timeout=TIMEOUT)

    def chain(self, n):
        future = self.client.submit(tasks.inc, 0)
        for _ in range(n - 1):
            future = self.client.submit(tasks.inc, future)
        return future.result(timeout=TIMEOUT)

    def fan(self, n):
        # Submitted depth first, so the submission order the priorities follow
        # reduces each pair soon after it exists.
        def tree(lo, hi):
            if hi - lo == 1:
                return self.client.submit(tasks.leaf, lo)
            mid = (lo + hi) // 2
            return self.client.submit(tasks.add, tree(lo, mid), tree(mid, hi))

        return tree(0, n).result(timeout=TIMEOUT)

    def close(self):
        for close in self.closers:
            close()


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def run_round_trips(runner, n):
    for _ in range(min(100, n)):
        runner.round_trip()
    times = []
    for _ in range(n):
        start = time.perf_counter()
        runner.round_trip()
        times.append(time.perf_counter() - start)
    times.sort()
    return {"p50_us": percentile(times, 0.5) * 1e6, "p99_us": percentile(times, 0.99) * 1e6}


def timed(fn, *args):
    start = time.perf_counter()
    value = fn(*args)
    return time.perf_counter() - start, value


def run_map(runner, fn, args, check):
    seconds, values = timed(runner.map, fn, args)
    if not check(values):
        raise AssertionError("%s: wrong results" % runner.name)
    return {"tasks_per_s": len(args) / seconds, "seconds": seconds}


def run_chain(runner, n):
    seconds, value = timed(runner.chain, n)
    if value != n:
        raise AssertionError("%s: chain gave %r, not %d" % (runner.name, value, n))
    return {"tasks_per_s": n / seconds, "seconds": seconds}


def run_fan(runner, n):
    seconds, value = timed(runner.fan, n)
    if value.shape != (tasks.ARRAY_BYTES // 8,) or not (value == fan_total(n)).all():
        raise AssertionError("%s: reduction gave a wrong array" % runner.name)
    return {"seconds": seconds, "tasks": 2 * n - 1}


def workloads(sizes, spin_steps):
    n_map = sizes["map"]
    expected_spin = tasks.spin(spin_steps)
    return [
        ("round trip", lambda r: run_round_trips(r, sizes["round_trips"])),
        ("map no-op (%d)" % n_map,
         lambda r: run_map(r, tasks.noop, list(range(n_map)), lambda v: len(v) == n_map and v[-1] is None)),
        ("map 100us (%d)" % n_map,
         lambda r: run_map(r, tasks.spin, [spin_steps] * n_map,
                           lambda v: len(v) == n_map and v[-1] == expected_spin)),
        ("chain (%d)" % sizes["chain"], lambda r: run_chain(r, sizes["chain"])),
        ("fan 1MiB (%d)" % sizes["fan"], lambda r: run_fan(r, sizes["fan"])),
    ]


def show(result):
    if "p50_us" in result:
        return "p50 %9.1f us   p99 %9.1f us" % (result["p50_us"], result["p99_us"])
    if "tasks_per_s" in result:
        return "%11.0f tasks/s  (%.2f s)" % (result["tasks_per_s"], result["seconds"])
    return "%9.2f s  (%d tasks)" % (result["seconds"], result["tasks"])


RUNNERS = {
    "pool": Pool.start,
    "dask": DaskThreaded,
    "tcp": Zelkor.over_tcp,
    "tcp2": lambda: Zelkor.over_tcp(2),
    "inproc": Zelkor.in_process,
}


def run_workloads(runners, selected, on_result):
    """Each selected workload on each runner; a runner's failure does not
    hide the others."""
    for title, run in selected:
        print("\n== %s" % title, flush=True)
        for runner in runners:
            if runner.name.endswith("chunksize=auto") and not title.startswith("map"):
                continue
            try:
                result = run(runner)
            except Exception as error:
                print("  %-36s FAILED: %r" % (runner.name, error), flush=True)
                continue
            on_result(title, runner.name, result)
            print("  %-36s %s" % (runner.name, show(result)), flush=True)


def start_runners(names):
    # The pool forks first, before any runner has started threads.
    runners = []
    for name in names:
        try:
            runner = RUNNERS[name]()
        except Exception as error:
            print("runner %s did not start: %r" % (name, error))
            continue
        runners.append(runner)
        if name == "pool":
            runners.append(Pool(runner.executor, chunksize=lambda n: max(1, math.ceil(n / (4 * THREADS)))))
    return runners


def close_runners(runners):
    for runner in reversed(runners):
        runner.close()


def child(opts, sizes, spin_steps):
    """The zelkor runners of this process's module over one workload; each
    result also as a JSON line for the parent."""
    runners = start_runners(opts.runners.split(","))
    selected = [w for w in workloads(sizes, spin_steps) if w[0] == opts.child]
    try:
        run_workloads(runners, selected, lambda title, name, result: print(
            "RESULT " + json.dumps({"workload": title, "runner": name, "result": result}), flush=True))
    finally:
        close_runners(runners)


def run_build(build, opts, title, spin_steps):
    """One workload on the zelkor runners of `build`, in a child process; its
    results by runner name."""
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    args = [sys.executable, os.path.abspath(__file__), "--child", title, "--spin-steps", str(spin_steps),
            "--runners", ",".join(r for r in opts.runners.split(",") if r not in ("pool", "dask"))]
    if opts.quick:
        args.append("--quick")
    out = subprocess.run(args, env=env, stdout=subprocess.PIPE, text=True, timeout=4 * TIMEOUT).stdout
    results = {}
    for line in out.splitlines():
        if line.startswith("RESULT "):
            got = json.loads(line[len("RESULT "):])
            results[got["runner"]] = got["result"]
        elif "FAILED" in line or "did not start" in line:
            print("  %s   [%s]" % (line.strip(), build), flush=True)
    return results


def compare_builds(opts, sizes, spin_steps):
    builds = [os.path.abspath(b) for b in opts.builds]
    wanted = [w for w in opts.workloads.split(",") if w]
    own = [n for n in opts.runners.split(",") if n in ("pool", "dask")]
    runners = start_runners(own)
    per_build = {b: {} for b in builds}
    shared = {}
    try:
        for title, run in workloads(sizes, spin_steps):
            if wanted and not any(title.startswith(w) for w in wanted):
                continue
            run_workloads(runners, [(title, run)],
                          lambda t, name, result: shared.__setitem__((t.split(" (")[0], name), result))
            for build in builds:
                for name, result in run_build(build, opts, title, spin_steps).items():
                    per_build[build][(title.split(" (")[0], name)] = result
                    print("  %-36s %s   [%s]" % (name, show(result), build), flush=True)
    finally:
        close_runners(runners)
    for build in builds:
        print("\n== build %s" % build)
        print_goals({**shared, **per_build[build]})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    parser.add_argument("--runners", default=",".join(RUNNERS), help="comma-separated subset of %s" % list(RUNNERS))
    parser.add_argument("--workloads", default="", help="comma-separated name prefixes of workloads to run")
    parser.add_argument("--builds", nargs="+", help="build trees whose zelkor runners to compare in this run")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--spin-steps", type=int, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    sizes = QUICK if opts.quick else FULL

    spin_steps = opts.spin_steps or tasks.calibrate_spin()
    if opts.child:
        child(opts, sizes, spin_steps)
        return
    with open("/proc/loadavg") as f:
        print("load at start: %s" % f.read().split()[0])
    print("machine: %d processors; 100 us of pure-Python work = %d loop steps" % (os.cpu_count(), spin_steps))
    if opts.builds:
        compare_builds(opts, sizes, spin_steps)
    else:
        runners = start_runners(opts.runners.split(","))
        wanted = [w for w in opts.workloads.split(",") if w]
        selected = [w for w in workloads(sizes, spin_steps) if not wanted or any(w[0].startswith(p) for p in wanted)]
        results = {}
        try:
            run_workloads(runners, selected,
                          lambda title, name, result: results.__setitem__((title.split(" (")[0], name), result))
            print_goals(results)
        finally:
            close_runners(runners)
    with open("/proc/loadavg") as f:
        print("load at end: %s" % f.read().split()[0])


TCP8 = "zelkor tcp (8 proc x 1 thread)"
TCP2 = "zelkor tcp (2 proc x 1 thread)"
INPROC = "zelkor in-process (1 x 8 threads)"
POOL = "ProcessPoolExecutor"
DASK = "dask.threaded.get"


def print_goals(results):
    """Each goal as a ratio of two figures of this run: (workload, runner,
    other runner, figure, goal test, goal text)."""
    goals = [
        ("map no-op", TCP8, POOL, "tasks_per_s", lambda r: r >= 10, ">= 10"),
        ("map no-op", TCP8, DASK, "tasks_per_s", lambda r: r >= 3, ">= 3"),
        ("round trip", TCP8, POOL, "p50_us", lambda r: r <= 1, "<= 1"),
        ("round trip", TCP8, TCP2, "p50_us", lambda r: r <= 1.2, "<= 1.2"),
        ("map no-op", INPROC, POOL, "tasks_per_s", None, ""),
        ("round trip", INPROC, POOL, "p50_us", None, ""),
    ]
    print("\n== goals (same run)")
    for workload, name, other, figure, test, text in goals:
        mine, base = results.get((workload, name)), results.get((workload, other))
        if not (mine and base):
            continue
        ratio = mine[figure] / base[figure]
        verdict = "" if test is None else "  (goal %s: %s)" % (text, "met" if test(ratio) else "MISSED")
        print("  %-10s %-20s %-34s / %-22s %6.2f%s" % (workload, figure, name, other, ratio, verdict))


if __name__ == "__main__":
    main()
