"""The first tasks of a fresh worker process of many threads: whatever a
task's road imports (rebuilding array values, sizing results, unpickling
payloads, the modules of Dask graph nodes) is imported by one thread at a
time, never by two at once, so no task sees a half-initialised module."""

import dask.array as da
import numpy as np
import pytest

import import_watch
import process_cluster
import zelkor
from role_helpers import DEADLINE

THREADS = 8
ROUNDS = 3


def test_first_tasks_of_fresh_workers_never_import_on_two_threads_at_once():
    x = da.arange(48 * 48, chunks=36).reshape(48, 48).rechunk(6)
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    try:
        # Arrays made on a worker of their own reach the fresh one as array
        # data, which it rebuilds into arrays of its own.
        with process_cluster.WorkerProcesses(scheduler.address, 1) as (maker,), \
                zelkor.Client(scheduler.address) as client:
            arrays = [client.submit(np.full, 1000, float(i), workers=[maker.address]) for i in range(THREADS)]
            zelkor.wait(arrays, timeout=DEADLINE)
            for r in range(ROUNDS):
                fresh = process_cluster.Child(import_watch.WORKER_SCRIPT, [scheduler.address, str(THREADS)],
                                              process_cluster.child_env(), DEADLINE)
                try:
                    on_fresh = {"workers": [fresh.address]}
                    # Array arguments, tuple results and Dask graph nodes, all
                    # among the first tasks of the fresh worker's threads.
                    # (New keys each round, so that nothing is taken from the last.)
                    sums = [client.submit(import_watch.scaled_sum, a, r + i, **on_fresh) for i, a in enumerate(arrays)]
                    pairs = [client.submit(import_watch.pair, r + i, **on_fresh) for i in range(2 * THREADS)]
                    graph = (x + da.ones(48, chunks=6) * r).sum()
                    total = client.compute(graph)
                    assert client.gather(sums, timeout=DEADLINE) == [(1000.0 * i * (r + i), r + i) for i in range(THREADS)]
                    assert client.gather(pairs, timeout=DEADLINE) == [(r + i, -r - i) for i in range(2 * THREADS)]
                    assert float(total.result(timeout=DEADLINE)) == pytest.approx(float(graph.compute(scheduler="sync")))
                    overlaps = client.submit(import_watch.overlaps, **on_fresh).result(timeout=DEADLINE)
                    assert overlaps == []
                finally:
                    fresh.kill()
    finally:
        scheduler.close()
