"""What the side-by-side profiles of builds share: a TCP cluster of one-thread
worker processes warmed up for a map of no-op tasks, and the rounds in which
each build's child process measures in turn, with the medians per build.
"""
import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests", "python")


def parse_options(doc, extra=(), flags=()):
    """The options every side-by-side profile takes (the build trees, rounds,
    tasks, workers and the child's flag), plus hidden ones of its own and
    `flags` (switches its usage text describes)."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="*", help="build directories to compare (default: ./build)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tasks", type=int, default=100_000)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    for name in extra:
        parser.add_argument(name, help=argparse.SUPPRESS)
    for name in flags:
        parser.add_argument(name, action="store_true", help=argparse.SUPPRESS)
    return parser.parse_args()


@contextlib.contextmanager
def noop_cluster(workers, after_workers=None):
    """A scheduler, `workers` one-thread worker processes and a client, warmed
    up: (scheduler, worker processes, client). `after_workers` runs once the
    workers are started and before the client connects (e.g. to take back
    what the environment gave the children only). Closed client first, then the scheduler, then the workers:
    workers killed before the scheduler would be lost while it still holds
    the client's keys."""
    sys.path[:0] = [HERE, TESTS]
    import end_to_end_tasks as tasks
    import process_cluster
    import zelkor

    closers = []
    try:
        scheduler = process_cluster.start_scheduler([HERE])
        closers.append(lambda: process_cluster.stop_scheduler(scheduler))
        processes = process_cluster.WorkerProcesses(scheduler.address, workers, 1, [HERE])
        closers.append(processes.close)
        if after_workers:
            after_workers()
        client = zelkor.Client(scheduler.address, connect_timeout=30)
        closers.append(client.close)
        client.gather(client.map(tasks.sleep, [0.05] * (4 * workers)), timeout=60)
        client.gather(client.map(tasks.noop, range(2000)), timeout=60)
        yield scheduler, processes, client
    finally:
        for close in reversed(closers[2:]):
            close()
        for close in closers[:2]:
            close()


def run_rounds(script, builds, rounds, child_args, fields):
    """Runs `script --child *child_args` once per build per round, the module
    of that build on the path, and prints each round's figures (the child's
    last line of output, JSON) and each build's medians; `fields` are
    (key, title, format). Returns the medians per build."""
    with open("/proc/loadavg") as f:
        print("load at start: %s" % f.read().split()[0])
    figures = {b: [] for b in builds}
    for r in range(rounds):
        for build in builds:
            env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
            out = subprocess.run([sys.executable, script, "--child", *child_args],
                                 env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
            result = json.loads(out.strip().splitlines()[-1])
            figures[build].append(result)
            print("round %d %s: %s" % (r + 1, build, "  ".join(
                "%s %s" % (key, fmt % result[key]) for key, _, fmt in fields)), flush=True)
    with open("/proc/loadavg") as f:
        print("load at end: %s" % f.read().split()[0])
    return {b: {key: statistics.median(r[key] for r in figures[b]) for key, _, _ in fields} for b in builds}


def print_medians(builds, medians, fields):
    """One row per field, the builds side by side and the last as a ratio of the first."""
    for key, title, fmt in fields:
        row = "  ".join(fmt % medians[b][key] for b in builds)
        first, last = medians[builds[0]][key], medians[builds[-1]][key]
        ratio = "   last/first %.2f" % (last / first) if len(builds) > 1 and first else ""
        print("  %-24s %s%s" % (title, row, ratio))
