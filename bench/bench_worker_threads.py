"""One worker process of 1, 2, 4 and 8 threads over TCP loopback (the
scheduler in a process of its own): maps of sleeping tasks and of no-op
tasks, each map's makespan against the ideal, so that a hand-off between
the worker's threads that loses parallelism shows at once.

    PYTHONPATH=build/python .venv/bin/python bench/bench_worker_threads.py [--quick]
        [--threads 1,2,4,8] [--rounds N] [--builds DIR [DIR ...]]

Workloads, for a worker of T threads:
  sleep map   4T tasks of 100 ms asleep (the interpreter lock released): the
              ideal is 4 x 100 ms whatever T; the threads that ran them are
              counted (all T should)
  no-op map   20000 tasks that do nothing: the ideal is the makespan of the
              one-thread worker (more threads must not make it slower)
Each figure is the median of its rounds.

With --builds the module of each build tree (its python/ directory) runs in a
child process of its own, the builds taking turns for each thread count of
each round: builds compared in one run on the same machine load.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests", "python")
sys.path[:0] = [HERE, TESTS]

import end_to_end_tasks as tasks  # noqa: E402

os.environ.setdefault("ZELKOR_SUMMARY", "off")
SLEEP = 0.1
SLEEPS_PER_THREAD = 4
FULL = {"noops": 20_000, "sleep_reps": 3}
QUICK = {"noops": 2_000, "sleep_reps": 1}
TIMEOUT = 600


def measure(threads, sizes, tag):
    """A scheduler process, one worker process of `threads` threads and a
    client; the figures of both maps."""
    import process_cluster
    import zelkor

    scheduler = process_cluster.start_scheduler([HERE])
    workers = client = None
    try:
        workers = process_cluster.WorkerProcesses(scheduler.address, 1, threads, [HERE])
        client = zelkor.Client(scheduler.address, connect_timeout=30)
        client.gather(client.map(tasks.sleep_on_thread, [0.02] * (2 * threads), ["warm"] * (2 * threads)),
                      timeout=TIMEOUT)
        client.gather(client.map(tasks.noop, range(2000), ["warm"] * 2000), timeout=TIMEOUT)

        n = SLEEPS_PER_THREAD * threads
        sleeps, used = [], []
        for rep in range(sizes["sleep_reps"]):
            args = ["%s-%d" % (tag, rep)] * n
            start = time.perf_counter()
            idents = client.gather(client.map(tasks.sleep_on_thread, [SLEEP] * n, args), timeout=TIMEOUT)
            sleeps.append(time.perf_counter() - start)
            used.append(len(set(idents)))
        n = sizes["noops"]
        start = time.perf_counter()
        values = client.gather(client.map(tasks.noop, range(n), [tag] * n), timeout=TIMEOUT)
        noop = time.perf_counter() - start
        if len(values) != n:
            raise AssertionError("the no-op map gave %d values, not %d" % (len(values), n))
        return {"sleep_s": statistics.median(sleeps), "threads_used": min(used), "noop_s": noop}
    finally:
        # Client, then scheduler, then the worker: a worker killed first
        # would be lost while the scheduler still holds the client's keys.
        if client is not None:
            client.close()
        process_cluster.stop_scheduler(scheduler)
        if workers is not None:
            workers.close()


def measure_build(build, threads, quick, tag):
    """`measure` with the module of `build`, in a child process."""
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    args = [sys.executable, os.path.abspath(__file__), "--child", "--threads", str(threads), "--tag", tag]
    if quick:
        args.append("--quick")
    out = subprocess.run(args, env=env, check=True, stdout=subprocess.PIPE, text=True, timeout=4 * TIMEOUT).stdout
    return json.loads(out.strip().splitlines()[-1])


def report(label, thread_counts, runs, sizes):
    """Each thread count's medians against the ideals."""
    medians = {}
    for t in thread_counts:
        rows = runs[t]
        medians[t] = {key: statistics.median(r[key] for r in rows) for key in ("sleep_s", "noop_s")}
        medians[t]["threads_used"] = min(r["threads_used"] for r in rows)
    one = medians[1]["noop_s"] if 1 in medians else None
    ideal_sleep = SLEEPS_PER_THREAD * SLEEP
    print("\n== %s" % label)
    print("  threads  sleep map: makespan / ideal, threads used     no-op map (%d): makespan, tasks/s, / 1 thread"
          % sizes["noops"])
    for t in thread_counts:
        m = medians[t]
        vs_one = "%5.2f" % (m["noop_s"] / one) if one else "    -"
        print("  %-7d  %6.3f s / %5.3f s = %5.2f   %d of %-3d        %7.3f s  %8.0f/s  %s" % (
            t, m["sleep_s"], ideal_sleep, m["sleep_s"] / ideal_sleep, m["threads_used"], t,
            m["noop_s"], sizes["noops"] / m["noop_s"], vs_one))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    parser.add_argument("--threads", default="1,2,4,8", help="comma-separated thread counts of the worker")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--builds", nargs="+", help="build trees whose modules to compare in this run")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--tag", default="", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    sizes = QUICK if opts.quick else FULL
    thread_counts = [int(t) for t in opts.threads.split(",") if t]
    if opts.child:
        print(json.dumps(measure(thread_counts[0], sizes, opts.tag)))
        return

    with open("/proc/loadavg") as f:
        print("load at start: %s; %d processors" % (f.read().split()[0], os.cpu_count()))
    builds = [os.path.abspath(b) for b in opts.builds] if opts.builds else [None]
    runs = {b: {t: [] for t in thread_counts} for b in builds}
    for r in range(opts.rounds):
        for t in thread_counts:
            for b in builds:
                tag = "r%d-t%d" % (r, t)
                got = measure(t, sizes, tag) if b is None else measure_build(b, t, opts.quick, tag)
                runs[b][t].append(got)
                print("round %d, %d thread(s)%s: sleep map %.3f s (%d threads used), no-op map %.3f s" % (
                    r + 1, t, "" if b is None else " [%s]" % b, got["sleep_s"], got["threads_used"],
                    got["noop_s"]), flush=True)
    with open("/proc/loadavg") as f:
        print("load at end: %s" % f.read().split()[0])
    for b in builds:
        report("this module" if b is None else "build %s" % b, thread_counts, runs[b], sizes)


if __name__ == "__main__":
    main()
