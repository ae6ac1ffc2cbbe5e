"""Tries of a key given other work while its first run reports back: submit
work under a key, drop its future after a random pause of 0-3 ms, submit
other work under the same key and wait for it. Counts, per cluster shape,
the tries that returned the first work's value (old), those that raised
(errors) and those that got no value in time (hangs).

The "keys" shapes do the same with 20 keys km-0 .. km-19, each with a
dependant kmd-i on it: submit round a, wait 0-50 ms, release every dependant
and key, at once submit round b under the same keys and gather. A try with
any value (or a dependant's input) of round a counts as old. With "kill", a
worker process is killed every 2-4 s and another one started.

    PYTHONPATH=build/python .venv/bin/python bench/key_reuse_tries.py [--tries N] [--shapes a,b] [--timeout S]

Shapes (workers x threads; "tcp" workers are processes of their own):
  inproc-1x2   scheduler and worker in this process
  tcp-1x2      scheduler in this process, one worker process of 2 threads
  tcp-2x2      two worker processes of 2 threads
  tcp-1x1      one worker process of 1 thread
  tcp-2x1      two worker processes of 1 thread
  dask-tcp-1x2 the Dask form on tcp-1x2: persist a Delayed under the key,
               drop it, compute other work under the key
  fail-tcp-1x2 on tcp-1x2, the first work raises: a try that gets its
               error instead of the other work's value counts as old
  keys-tcp-2x2, keys-tcp-4x2              20 keys with dependants
  keys-kill-tcp-2x2, keys-kill-tcp-4x2    the same while workers are killed
"""
import argparse
import operator
import os
import random
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests", "python")
sys.path[:0] = [HERE, TESTS]
os.environ.setdefault("ZELKOR_SUMMARY", "off")

from dask.delayed import delayed  # noqa: E402

import process_cluster  # noqa: E402
import zelkor  # noqa: E402

KEY = "a"
# The second work's value is the first one's plus this.
OFFSET = 1_000_000_000

SHAPES = {
    "inproc-1x2": (False, 1, 2, "futures"),
    "tcp-1x2": (True, 1, 2, "futures"),
    "tcp-2x2": (True, 2, 2, "futures"),
    "tcp-1x1": (True, 1, 1, "futures"),
    "tcp-2x1": (True, 2, 1, "futures"),
    "dask-tcp-1x2": (True, 1, 2, "dask"),
    "fail-tcp-1x2": (True, 1, 2, "fail"),
    "keys-tcp-2x2": (True, 2, 2, "keys"),
    "keys-tcp-4x2": (True, 4, 2, "keys"),
    "keys-kill-tcp-2x2": (True, 2, 2, "keys-kill"),
    "keys-kill-tcp-4x2": (True, 4, 2, "keys-kill"),
}
KEYS = 20


class FirstRunFailed(Exception):
    pass


def fail(i, _):
    raise FirstRunFailed(i)


def futures_try(client, i, pause, timeout, first_fn=operator.add):
    first = client.submit(first_fn, i, 0, key=KEY)
    time.sleep(pause)
    del first
    second = client.submit(operator.add, i, OFFSET, key=KEY)
    return second.result(timeout=timeout)


def failed_first_try(client, i, pause, timeout):
    try:
        return futures_try(client, i, pause, timeout, first_fn=fail)
    except FirstRunFailed:
        return i


def dask_try(client, i, pause, timeout):
    persisted = client.persist(delayed(operator.add)(i, 0, dask_key_name=KEY))
    time.sleep(pause)
    del persisted
    future = client.compute(delayed(operator.add)(i, OFFSET, dask_key_name=KEY))
    return future.result(timeout=timeout)


def val(i, r):
    return (i, r)


def dep(v):
    return ("dep", v)


def submit_round(client, r):
    futures = []
    for i in range(KEYS):
        v = client.submit(val, i, r, key="km-%d" % i)
        futures += [v, client.submit(dep, v, key="kmd-%d" % i)]
    return futures


def keys_try(client, i, pause, timeout):
    """Rounds 2i and 2i + 1; i + OFFSET when every value is of the second,
    i when any is of the first."""
    first = submit_round(client, 2 * i)
    time.sleep(pause)
    for f in first:
        f.release()
    second = submit_round(client, 2 * i + 1)
    try:
        values = client.gather(second, timeout=timeout)
    finally:
        for f in second:
            f.release()
    want = []
    for k in range(KEYS):
        want += [(k, 2 * i + 1), ("dep", (k, 2 * i + 1))]
    return i + OFFSET if values == want else i


class WorkerKiller:
    """Kills one of the worker processes every 2-4 s and starts another."""

    def __init__(self, workers, scheduler_address, threads, rng):
        self.workers, self.address, self.threads = workers, scheduler_address, threads
        self.rng = random.Random(rng.random())
        self.stop = threading.Event()
        self.kills = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(self.rng.uniform(2.0, 4.0)):
            index = self.rng.randrange(len(self.workers.workers))
            self.workers.workers[index].kill()
            self.kills += 1
            self.workers.workers[index] = process_cluster.start_worker(self.address, self.threads)

    def close(self):
        self.stop.set()
        self.thread.join()


def run_shape(name, tries, timeout, rng):
    tcp, count, threads, form = SHAPES[name]
    one_try = {"futures": futures_try, "dask": dask_try, "fail": failed_first_try, "keys": keys_try,
               "keys-kill": keys_try}[form]
    max_pause = 0.05 if form.startswith("keys") else 0.003
    workers = None
    if tcp:
        scheduler = zelkor.Scheduler("127.0.0.1:0")
        workers = process_cluster.WorkerProcesses(scheduler.address, count, threads)
        local = []
        target = scheduler.address
    else:
        scheduler = zelkor.Scheduler()
        local = [zelkor.Worker(scheduler, nthreads=threads) for _ in range(count)]
        target = scheduler
    old = hangs = other = errors = 0
    killer = None
    try:
        scheduler.wait_for_workers(count, timeout=60)
        with zelkor.Client(target) as client:
            if form == "keys-kill":
                killer = WorkerKiller(workers, scheduler.address, threads, rng)
            start = time.perf_counter()
            for i in range(tries):
                try:
                    value = one_try(client, i, rng.uniform(0.0, max_pause), timeout)
                except TimeoutError:
                    hangs += 1
                    continue
                except Exception as e:  # noqa: BLE001 - counted and shown
                    errors += 1
                    print("  try %d: %s: %s" % (i, type(e).__name__, str(e)[:200]), flush=True)
                    continue
                if value == i:
                    old += 1
                elif value != i + OFFSET:
                    other += 1
            seconds = time.perf_counter() - start
    finally:
        if killer is not None:
            killer.close()
        for w in local:
            w.close()
        if workers is not None:
            workers.close()
        scheduler.close()
    return old, other, errors, hangs, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tries", type=int, default=10_000)
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds a try may wait for its value")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    names = [n for n in args.shapes.split(",") if n]
    for n in names:
        if n not in SHAPES:
            parser.error("unknown shape %r (known: %s)" % (n, ", ".join(SHAPES)))
    rng = random.Random(args.seed)
    print("%-17s %7s %6s %6s %6s %6s %8s" % ("shape", "tries", "old", "other", "errors", "hangs", "seconds"),
          flush=True)
    for n in names:
        old, other, errors, hangs, seconds = run_shape(n, args.tries, args.timeout, rng)
        print("%-17s %7d %6d %6d %6d %6d %8.1f" % (n, args.tries, old, other, errors, hangs, seconds), flush=True)


if __name__ == "__main__":
    main()
