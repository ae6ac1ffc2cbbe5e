"""Dask array reductions and a delayed binary tree on worker processes that
are killed and replaced while they work: every replacement is a fresh
process that has imported nothing but zelkor when its first tasks arrive.
Each repetition is a scheduler (in this process), WORKERS worker processes of
THREADS threads, and rounds of the computation while a random worker is
SIGKILLed and replaced every INTERVAL seconds, KILLS times; a repetition
passes when every round's values equal Dask's threaded scheduler's.

    nice PYTHONPATH=build/python .venv/bin/python bench/churn_fresh_workers.py
        [--repetitions 10] [--builds DIR [DIR ...]]

The run is CPU heavy: start it with nice. With --builds each build tree's
module (its python/ directory) runs the repetitions in a child process of
its own, the builds taking turns repetition by repetition.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests", "python")
sys.path[:0] = [HERE, TESTS]
os.environ.setdefault("ZELKOR_SUMMARY", "off")

WORKERS, THREADS = 4, 4
INTERVAL, KILLS = 2.0, 20
SIDE, CHUNK = 4000, 250
TREE_LEAVES = 1 << 13
TIMEOUT = 600


def collections():
    """Array reductions (about 3,000 tasks) and a delayed binary tree of tuple
    results (about 16,000 tasks)."""
    import dask.array as da
    from dask import delayed

    import fresh_worker_tasks as tasks

    x = da.random.RandomState(7).random((SIDE, SIDE), chunks=CHUNK)
    reductions = [x.sum(), x.mean(axis=0), (x + x.T).max(axis=1), x[::2].std()]
    level = [delayed(tasks.leaf)(i) for i in range(TREE_LEAVES)]
    while len(level) > 1:
        level = [delayed(tasks.combine)(a, b) for a, b in zip(level[::2], level[1::2])]
    return reductions + [level[0]]


def same(a, b):
    import numpy as np

    if isinstance(a, tuple):
        return a == b
    return np.allclose(np.asarray(a), np.asarray(b), rtol=1e-9, atol=0)


class Churn:
    """Kills a random worker and starts its replacement every INTERVAL s."""

    def __init__(self, address, workers):
        self.address = address
        self.workers = workers
        self.lock = threading.Lock()
        self.kills = 0
        self.errors = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.replacements = []

    def replace(self):
        import process_cluster

        try:
            child = process_cluster.start_worker(self.address, THREADS, [HERE])
        except Exception as e:  # noqa: BLE001 - reported with the repetition
            self.errors.append("replacement failed: %r" % e)
            return
        with self.lock:
            self.workers.append(child)

    def run(self):
        while self.kills < KILLS and not self.stop.wait(INTERVAL):
            with self.lock:
                victim = self.workers.pop(random.randrange(len(self.workers))) if self.workers else None
            if victim is not None:
                victim.kill()
            self.kills += 1
            t = threading.Thread(target=self.replace, daemon=True)
            t.start()
            self.replacements.append(t)


def one_repetition():
    import dask

    import process_cluster
    import zelkor

    colls = collections()
    expected = dask.compute(*colls, scheduler="threads")
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    workers = [process_cluster.start_worker(scheduler.address, THREADS, [HERE]) for _ in range(WORKERS)]
    churn = Churn(scheduler.address, workers)
    rounds = 0
    error = None
    try:
        scheduler.wait_for_workers(WORKERS, timeout=60)
        with zelkor.Client(scheduler.address) as client:
            churn.thread.start()
            while churn.thread.is_alive() or rounds == 0:
                try:
                    got = client.compute(colls, sync=True)
                except Exception as e:  # noqa: BLE001 - the failure is what is counted
                    error = "%s: %s" % (type(e).__name__, str(e).splitlines()[0] if str(e) else "")
                    break
                rounds += 1
                wrong = [i for i, (a, b) in enumerate(zip(got, expected)) if not same(a, b)]
                if wrong:
                    error = "round %d: wrong value of collection %s" % (rounds, wrong)
                    break
    finally:
        churn.stop.set()
        churn.thread.join(timeout=60)
        for t in churn.replacements:
            t.join(timeout=120)
        scheduler.close()
        for w in churn.workers:
            w.kill()
    if error is None and churn.errors:
        error = churn.errors[0]
    return {"error": error, "rounds": rounds, "kills": churn.kills}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repetitions", type=int, default=10)
    parser.add_argument("--builds", nargs="+")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(one_repetition()), flush=True)
        return
    builds = [os.path.abspath(b) for b in args.builds] if args.builds else [None]
    outcomes = {b: [] for b in builds}
    for r in range(args.repetitions):
        for b in builds:
            env = dict(os.environ)
            if b is not None:
                env["PYTHONPATH"] = os.pathsep.join([os.path.join(b, "python"), env.get("PYTHONPATH", "")])
            started = time.monotonic()
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child"], env=env,
                                 capture_output=True, text=True, timeout=TIMEOUT)
            lines = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]
            got = lines[-1] if lines else {"error": "repetition ended without a result: %s"
                                           % out.stderr.strip()[-300:], "rounds": 0, "kills": 0}
            outcomes[b].append(got)
            print("repetition %d%s: %s, %d rounds, %d kills, %.0f s" % (
                r + 1, "" if b is None else " [%s]" % b, "passed" if got["error"] is None else got["error"][:300],
                got["rounds"], got["kills"], time.monotonic() - started), flush=True)
    for b in builds:
        failed = [o["error"] for o in outcomes[b] if o["error"] is not None]
        print("%-40s %d of %d repetitions passed%s" % (
            b or "this module", args.repetitions - len(failed), args.repetitions,
            ("; first failure: " + failed[0][:300]) if failed else ""))


if __name__ == "__main__":
    main()
