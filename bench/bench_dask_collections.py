"""Dask collections on zelkor in one process (one worker of 8 threads) beside
Dask's local threaded scheduler with 8 threads.

    PYTHONPATH=build/python .venv/bin/python bench/bench_dask_collections.py [--quick]

Workloads:
  records       a dask.array graph turned into task records by zelkor.dask
                (no cluster): graph nodes per second
  array sum     (x + 1).sum() of a dask.array of N chunks: seconds
  delayed tree  N delayed increments summed pairwise: seconds
"""
import argparse
import os
import time

os.environ.setdefault("ZELKOR_SUMMARY", "off")

import dask  # noqa: E402
import dask.array as da  # noqa: E402
from dask._expr import FinalizeCompute  # noqa: E402
from dask.base import collections_to_expr  # noqa: E402
from dask.delayed import delayed  # noqa: E402

import zelkor  # noqa: E402
import zelkor.dask as zd  # noqa: E402

THREADS = 8
FULL = {"chunks": 10_000, "tree": 10_000}
QUICK = {"chunks": 900, "tree": 1000}


def inc(x):
    return x + 1


def add(x, y):
    return x + y


def array_sum(chunks):
    side = int(chunks**0.5)
    return (da.ones((side * 10, side * 10), chunks=10) + 1).sum()


def delayed_tree(n):
    level = [delayed(inc)(i) for i in range(n)]
    while len(level) > 1:
        level = [delayed(add)(a, b) for a, b in zip(level[::2], level[1::2])] + level[len(level) // 2 * 2:]
    return level[0]


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def records_rate(collection):
    expr = FinalizeCompute(collections_to_expr(collection, True)).optimize()
    graph = zd.convert_legacy_graph(zd.ensure_dict(expr.__dask_graph__()))
    seconds, records = timed(lambda: zd._records(graph))
    return len(records) / seconds, len(records)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    sizes = QUICK if parser.parse_args().quick else FULL

    rate, nodes = records_rate(array_sum(sizes["chunks"]))
    print(f"records       {nodes} nodes: {rate:,.0f} nodes/s")

    workloads = [
        ("array sum", lambda: array_sum(sizes["chunks"])),
        ("delayed tree", lambda: delayed_tree(sizes["tree"])),
    ]
    with zelkor.Scheduler() as scheduler:
        worker = zelkor.Worker(scheduler, nthreads=THREADS)
        scheduler.wait_for_workers(1, timeout=60)
        with zelkor.Client(scheduler) as client:
            for name, make in workloads:
                ours, expected = timed(lambda: client.compute(make(), sync=True))
                theirs, value = timed(lambda: dask.compute(make(), scheduler="threads", num_workers=THREADS)[0])
                assert value == expected, (name, value, expected)
                print(f"{name:13} zelkor {ours:.2f}s  dask threaded {theirs:.2f}s")
        worker.close()


if __name__ == "__main__":
    main()
