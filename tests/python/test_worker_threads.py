"""A worker process of several threads runs as many tasks at once: a batch
of tasks handed to its threads together starts on all of them."""

import dask
import pytest
from dask.delayed import delayed

import meeting
import process_cluster
import zelkor
from role_helpers import DEADLINE

THREADS = 4
# Each task waits up to BOUND for the others to start, then holds its
# thread HOLD seconds: run one after another, they would take BOUND each.
BOUND = DEADLINE / 3
HOLD = 1.0


@pytest.fixture(scope="module")
def client():
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    try:
        with process_cluster.WorkerProcesses(scheduler.address, 1, nthreads=THREADS) as workers:
            scheduler.wait_for_workers(len(workers), timeout=DEADLINE)
            with zelkor.Client(scheduler.address) as c:
                yield c
    finally:
        scheduler.close()


def assert_ran_together(records):
    assert sorted(r["index"] for r in records) == list(range(THREADS))
    assert all(r["met"] for r in records), records
    assert len({r["thread"] for r in records}) == THREADS
    # Every task's interval overlaps every other's: the last to start
    # started before the first to end.
    assert max(r["start"] for r in records) < min(r["end"] for r in records)
    makespan = max(r["end"] for r in records) - min(r["start"] for r in records)
    assert makespan < sum(r["end"] - r["start"] for r in records) / 2


def test_a_map_runs_on_every_thread_of_a_worker_process_at_once(client):
    futures = client.map(meeting.meet, range(THREADS), group="map", count=THREADS, bound=BOUND, hold=HOLD)
    assert_ran_together(client.gather(futures, timeout=4 * DEADLINE))


def test_dask_compute_runs_delayed_calls_on_every_thread_at_once(client):
    calls = [delayed(meeting.meet)(i, "dask", THREADS, BOUND, HOLD) for i in range(THREADS)]
    assert_ran_together(list(dask.compute(*calls, scheduler=client)))
