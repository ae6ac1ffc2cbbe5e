"""Trials of a Dask array graph on fresh worker processes of 8 threads that
never imported dask.array: the first tasks, on many threads at once, bring it
in as they unpickle their nodes. Counts the trials that failed (an import of
a half-initialised module fails a task) and shows the first error.

    PYTHONPATH=build/python .venv/bin/python bench/first_import_trials.py [--trials N] [--builds DIR [DIR ...]]

With --builds each build tree's module (its python/ directory) runs the
trials in a child process of its own, the builds taking turns trial by
trial: builds compared in one run on the same machine load.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests", "python")
sys.path[:0] = [HERE, TESTS]
os.environ.setdefault("ZELKOR_SUMMARY", "off")

WORKERS, THREADS = 2, 8


def one_trial():
    import dask.array as da

    import process_cluster
    import zelkor

    x = da.random.RandomState(5).random((96, 96), chunks=6)
    graph = (x + da.arange(96, chunks=6)).sum()
    expected = float(graph.compute(scheduler="sync"))
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    try:
        with process_cluster.WorkerProcesses(scheduler.address, WORKERS, nthreads=THREADS) as workers:
            scheduler.wait_for_workers(len(workers), timeout=60)
            with zelkor.Client(scheduler.address) as client:
                try:
                    value = float(client.compute(graph, sync=True))
                except Exception as e:  # noqa: BLE001 - the failure is what is counted
                    return "%s: %s" % (type(e).__name__, str(e).splitlines()[0] if str(e) else "")
                return None if abs(value - expected) < 1e-6 * abs(expected) else "wrong value %r" % value
    finally:
        scheduler.close()


def child(trials):
    for _ in range(trials):
        print(json.dumps({"error": one_trial()}), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=10)
    parser.add_argument("--builds", nargs="+")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.trials)
        return
    builds = args.builds or [None]
    failed = {b: [] for b in builds}
    for _ in range(args.trials):
        for b in builds:
            env = dict(os.environ)
            if b is not None:
                env["PYTHONPATH"] = os.pathsep.join([os.path.join(os.path.abspath(b), "python"), env.get("PYTHONPATH", "")])
            out = subprocess.run([sys.executable, __file__, "--child", "--trials", "1"], env=env,
                                 capture_output=True, text=True, timeout=600)
            lines = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]
            error = lines[0]["error"] if lines else "trial ended without a result: %s" % out.stderr.strip()[-300:]
            if error:
                failed[b].append(error)
    for b in builds:
        print("%-40s %d of %d trials failed%s" % (b or "this module", len(failed[b]), args.trials,
                                                  ("; first: " + failed[b][0][:200]) if failed[b] else ""))


if __name__ == "__main__":
    main()
