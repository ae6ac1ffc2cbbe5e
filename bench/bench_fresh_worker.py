"""A fresh worker process of 8 threads over TCP loopback (the scheduler in a
process of its own): how long it takes to start, and how late its first
results come compared with its later ones.

    PYTHONPATH=build/python .venv/bin/python bench/bench_fresh_worker.py [--rounds N]
        [--threads T] [--first tuples|ints] [--builds DIR [DIR ...]]

Each round starts a new worker process, then:
  start        from the process's start to the worker registered (its
               constructor returned), and the constructor's share of that
  batch 1, 2   T tasks that sleep SLEEP s and return a tuple, handed to the
               T threads together; the gap of a batch is how long after
               submit + SLEEP its last future turned done (polled every ms)
  batch 3      the same with int results
With --first ints the int batch comes first: the part of the first batch's
gap that any first results pay.
Figures are medians over the rounds.

With --builds the module of each build tree (its python/ directory) runs in a
child process of its own, the builds taking turns round by round: builds
compared in one run on the same machine load.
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
os.environ.setdefault("ZELKOR_SUMMARY", "off")

SLEEP = 0.3
TIMEOUT = 120

WORKER_SCRIPT = """
import sys, time
start = time.perf_counter()
import zelkor
imported = time.perf_counter()
worker = zelkor.Worker(sys.argv[1], nthreads=int(sys.argv[2]), connect_timeout=30)
print(worker.address, imported - start, time.perf_counter() - imported, flush=True)
worker.join()
"""


def batch_gap(client, function, threads, tag):
    """Seconds from submit + SLEEP until the last of `threads` futures is done."""
    import fresh_worker_tasks  # noqa: F401 - pickled by reference

    start = time.perf_counter()
    futures = [client.submit(function, SLEEP, i, key="%s-%d" % (tag, i)) for i in range(threads)]
    pending = set(range(threads))
    last = start
    end = start + TIMEOUT
    while pending and time.perf_counter() < end:
        for i in list(pending):
            if futures[i].done:
                pending.discard(i)
                last = time.perf_counter()
        time.sleep(0.001)
    if pending:
        raise TimeoutError("%d futures not done in %s s" % (len(pending), TIMEOUT))
    client.gather(futures, timeout=TIMEOUT)
    return last - start - SLEEP


def measure(threads, first):
    import fresh_worker_tasks as tasks
    import process_cluster
    import zelkor

    scheduler = process_cluster.start_scheduler([HERE])
    worker = client = None
    try:
        spawned = time.perf_counter()
        worker = process_cluster.Child(WORKER_SCRIPT, [scheduler.address, str(threads)],
                                       process_cluster.child_env([HERE]), TIMEOUT)
        started = time.perf_counter() - spawned
        _, import_s, construct_s = worker.address.split()
        client = zelkor.Client(scheduler.address, connect_timeout=30)
        got = {"start_s": started, "import_s": float(import_s), "construct_s": float(construct_s)}
        batches = [("batch1_s", tasks.sleep_pair), ("batch2_s", tasks.sleep_pair), ("ints_s", tasks.sleep_int)]
        if first == "ints":
            batches.insert(0, batches.pop())
        for name, function in batches:
            got[name] = batch_gap(client, function, threads, name)
        return got
    finally:
        if client is not None:
            client.close()
        process_cluster.stop_scheduler(scheduler)
        if worker is not None:
            worker.kill()


def measure_build(build, threads, first):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    args = [sys.executable, os.path.abspath(__file__), "--child", "--threads", str(threads), "--first", first]
    out = subprocess.run(args, env=env, check=True, stdout=subprocess.PIPE, text=True, timeout=4 * TIMEOUT).stdout
    return json.loads(out.strip().splitlines()[-1])


FIGURES = [("start_s", "start to registered"), ("import_s", "  of it: import zelkor"),
           ("construct_s", "  of it: Worker()"), ("batch1_s", "tuples, 1st batch: gap"),
           ("batch2_s", "tuples, 2nd batch: gap"), ("ints_s", "ints: gap")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--first", choices=["tuples", "ints"], default="tuples",
                        help="which results the fresh worker's first batch returns")
    parser.add_argument("--builds", nargs="+", help="build trees whose modules to compare in this run")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        print(json.dumps(measure(opts.threads, opts.first)))
        return
    with open("/proc/loadavg") as f:
        print("load at start: %s; %d processors" % (f.read().split()[0], os.cpu_count()))
    builds = [os.path.abspath(b) for b in opts.builds] if opts.builds else [None]
    runs = {b: [] for b in builds}
    for r in range(opts.rounds):
        for b in builds:
            got = measure(opts.threads, opts.first) if b is None else measure_build(b, opts.threads, opts.first)
            runs[b].append(got)
            print("round %d%s: %s" % (r + 1, "" if b is None else " [%s]" % b,
                                      ", ".join("%s %.3f" % (k, got[k]) for k, _ in FIGURES)), flush=True)
    with open("/proc/loadavg") as f:
        print("load at end: %s" % f.read().split()[0])
    labels = ["this module" if b is None else os.path.basename(b.rstrip("/")) or b for b in builds]
    print("\nmedians over %d rounds, worker of %d threads, tasks of %.1f s, %s first"
          % (opts.rounds, opts.threads, SLEEP, opts.first))
    print("  %-26s %s" % ("", "".join("%14s" % l[-14:] for l in labels)))
    for key, label in FIGURES:
        print("  %-26s %s" % (label, "".join("%12.3f s" % statistics.median(r[key] for r in runs[b]) for b in builds)))


if __name__ == "__main__":
    main()
