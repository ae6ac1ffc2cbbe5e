"""Memory of a worker whose values are mostly on disk while a client gathers
them all, and after the client lets them go.

    PYTHONPATH=build/python .venv/bin/python bench/bench_spilled_gather.py [--values 100] [--limit-mib 400]

One worker process with a memory limit holds `values` arrays of 8 MiB (most
of them spilled); the client gathers them in one call. The worker's resident
memory is sampled every 20 ms: its peak during the gather, and what is left
1, 5 and 12 seconds after the release, are printed beside the limit.
"""
import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))

import zelkor  # noqa: E402
from process_cluster import child_env, read_address  # noqa: E402

os.environ.setdefault("ZELKOR_SUMMARY", "off")

WORKER = """
import sys, zelkor
w = zelkor.Worker(sys.argv[1], nthreads=1, memory_limit=int(sys.argv[2]), connect_timeout=30)
print(w.address, flush=True)
w.join()
"""

MIB = 1 << 20


def array_of_8mib(i):
    import numpy
    return numpy.random.default_rng(i).integers(0, 255, size=8 * MIB, dtype=numpy.uint8)


def rss_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def run(self):
        while not self.stop.wait(0.02):
            self.peak = max(self.peak, rss_of(self.pid))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--values", type=int, default=100)
    parser.add_argument("--limit-mib", type=int, default=400)
    opts = parser.parse_args()
    limit = opts.limit_mib * MIB
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    worker = subprocess.Popen([sys.executable, "-c", WORKER, scheduler.address, str(limit)], env=child_env(),
                              stdout=subprocess.PIPE, text=True)
    try:
        read_address(worker, 60)
        scheduler.wait_for_workers(1, timeout=60)
        with zelkor.Client(scheduler.address) as client:
            futures = client.map(array_of_8mib, range(opts.values))
            zelkor.wait(futures, timeout=600)
            time.sleep(2)  # let the spills settle
            before = rss_of(worker.pid)
            sampler = Sampler(worker.pid)
            sampler.start()
            start = time.monotonic()
            values = client.gather(futures, timeout=600)
            took = time.monotonic() - start
            sampler.stop.set()
            sampler.join()
            assert len(values) == opts.values and all(v.nbytes == 8 * MIB for v in values)
            del values
            for f in futures:
                f.release()
            del futures
            released = time.monotonic()
            after = {}
            for wait in (1, 5, 12):
                time.sleep(max(0.0, released + wait - time.monotonic()))
                after[wait] = rss_of(worker.pid)
        print("values %d x 8 MiB, worker limit %d MiB" % (opts.values, opts.limit_mib))
        print("worker RSS before gather %7.0f MiB" % (before / MIB))
        print("worker RSS peak in gather %6.0f MiB  (gather %.1f s)" % (sampler.peak / MIB, took))
        print("worker RSS after release     %s" % ", ".join(
            "%.0f MiB at %d s" % (rss / MIB, wait) for wait, rss in sorted(after.items())))
    finally:
        worker.kill()
        worker.wait()
        scheduler.close()


if __name__ == "__main__":
    main()
