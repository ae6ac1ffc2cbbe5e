"""Memory of a worker whose values are mostly on disk while a client gathers
them all, and after the client lets them go, round after round.

    PYTHONPATH=build/python .venv/bin/python bench/bench_spilled_gather.py \
        [--values 100] [--limit-mib 400] [--rounds 3] [--idle 12] [--compare]

One worker process with a memory limit holds `values` arrays of 8 MiB (most
of them spilled); the client gathers them in one call, then releases them;
that is one round. The worker's resident memory is sampled every 20 ms: its
peak during each gather, and what is left 1, 5 and `idle` seconds after the
release, are printed beside the limit, with the allocator's figures from the
worker's last heartbeat. With --compare two workers run the rounds
interleaved: one with the allocator's own rule for large blocks
(ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES=0, how a worker ran before that setting)
and one with the worker's default.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))

import zelkor  # noqa: E402
from process_cluster import child_env, read_address, rss_of  # noqa: E402

os.environ.setdefault("ZELKOR_SUMMARY", "off")

WORKER = """
import sys, zelkor
w = zelkor.Worker(sys.argv[1], nthreads=1, memory_limit=int(sys.argv[2]), connect_timeout=30)
print(w.address, flush=True)
w.join()
"""

MIB = 1 << 20


def array_of_8mib(i, round_):
    import numpy
    return numpy.random.default_rng(i + 1000 * round_).integers(0, 255, size=8 * MIB, dtype=numpy.uint8)


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def run(self):
        while not self.stop.wait(0.02):
            self.peak = max(self.peak, rss_of(self.pid))


class Cluster:
    """A scheduler here and one worker process with `env` added."""

    def __init__(self, name, limit, env):
        self.name = name
        self.scheduler = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
        self.worker = subprocess.Popen([sys.executable, "-c", WORKER, self.scheduler.address, str(limit)],
                                       env={**child_env(), **env}, stdout=subprocess.PIPE, text=True)
        read_address(self.worker, 60)
        self.scheduler.wait_for_workers(1, timeout=60)
        self.client = zelkor.Client(self.scheduler.address)
        self.rounds = []

    def row(self):
        with urllib.request.urlopen(self.scheduler.dashboard_address + "/api/workers", timeout=30) as reply:
            return json.loads(reply.read())["workers"][0]

    def round(self, values, number, idle):
        futures = self.client.map(array_of_8mib, range(values), round_=number)
        zelkor.wait(futures, timeout=600)
        time.sleep(2)  # let the spills settle
        pid = self.worker.pid
        before = rss_of(pid)
        sampler = Sampler(pid)
        sampler.start()
        start = time.monotonic()
        got = self.client.gather(futures, timeout=600)
        took = time.monotonic() - start
        sampler.stop.set()
        sampler.join()
        assert len(got) == values and all(v.nbytes == 8 * MIB for v in got)
        del got
        for f in futures:
            f.release()
        del futures
        released = time.monotonic()
        after = {}
        for wait in sorted({1, 5, idle}):
            time.sleep(max(0.0, released + wait - time.monotonic()))
            after[wait] = rss_of(pid)
        row = self.row()
        self.rounds.append(dict(before=before, peak=sampler.peak, took=took, after=after,
                                data_count=row["data_count"], allocated=row["allocator_allocated_bytes"],
                                free=row["allocator_free_bytes"], mmap=row["allocator_mmap_bytes"]))

    def close(self):
        self.client.close()
        self.worker.kill()
        self.worker.wait()
        self.scheduler.close()


def mib(n):
    return "%5.0f" % (n / MIB)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--values", type=int, default=100)
    parser.add_argument("--limit-mib", type=int, default=400)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle", type=int, default=12, help="seconds after the release of the last reading")
    parser.add_argument("--compare", action="store_true")
    opts = parser.parse_args()
    limit = opts.limit_mib * MIB
    variants = [("default", {})]
    if opts.compare:
        variants = [("allocator's rule", {"ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES": "0"}), ("default", {})]
    clusters = []
    try:
        for name, env in variants:
            clusters.append(Cluster(name, limit, env))
        for number in range(opts.rounds):
            for c in clusters:
                c.round(opts.values, number, opts.idle)
    finally:
        for c in clusters:
            c.close()
    print("values %d x 8 MiB, worker limit %d MiB, %d rounds; MiB" % (opts.values, opts.limit_mib, opts.rounds))
    waits = sorted(clusters[0].rounds[0]["after"])
    print("%-18s %5s %6s %6s %6s %s %6s %6s %6s %5s" % (
        "worker", "round", "before", "peak", "gather",
        " ".join("%5s" % ("+%ds" % w) for w in waits), "alloc", "free", "mmap", "data"))
    for number in range(opts.rounds):
        for c in clusters:
            r = c.rounds[number]
            print("%-18s %5d %6s %6s %5.1fs %s %6s %6s %6s %5d" % (
                c.name, number + 1, mib(r["before"]), mib(r["peak"]), r["took"],
                " ".join(mib(r["after"][w]) for w in waits), mib(r["allocated"]), mib(r["free"]),
                mib(r["mmap"]), r["data_count"]))


if __name__ == "__main__":
    main()
