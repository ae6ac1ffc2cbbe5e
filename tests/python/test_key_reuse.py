"""A key given other work right after its client let go of it, on a worker
process of two threads over TCP: the first run may have finished or failed
on that worker with its report still on the way, and the new work lands on
the same worker. Every try must get the new work's value, never the first
run's value or error, and never wait for good."""

import operator
import random
import time

import pytest
from dask.delayed import delayed

import zelkor
from process_cluster import WorkerProcesses
from role_helpers import DEADLINE

TRIES = 300
OFFSET = 1_000_000


class FirstRunFailed(Exception):
    pass


def fail(i):
    raise FirstRunFailed("first run of try %d" % i)


@pytest.fixture(scope="module")
def client():
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    try:
        with WorkerProcesses(scheduler.address, 1, nthreads=2):
            scheduler.wait_for_workers(1, timeout=DEADLINE)
            with zelkor.Client(scheduler.address) as c:
                yield c
    finally:
        scheduler.close()


def reuse_tries(client, first_work, seed):
    rng = random.Random(seed)
    for i in range(TRIES):
        first = first_work(i)
        time.sleep(rng.uniform(0.0, 0.003))
        del first
        second = client.submit(operator.add, i, OFFSET, key="a")
        assert second.result(timeout=DEADLINE) == i + OFFSET, "try %d" % i
        # The key is free again before the next try.
        del second


def test_a_key_given_other_work_returns_the_new_value(client):
    reuse_tries(client, lambda i: client.submit(operator.add, i, 0, key="a"), 71)


def test_a_key_persisted_dropped_and_computed_with_other_work(client):
    rng = random.Random(72)
    for i in range(TRIES // 2):
        persisted = client.persist(delayed(operator.add)(i, 0, dask_key_name="a"))
        time.sleep(rng.uniform(0.0, 0.003))
        del persisted
        future = client.compute(delayed(operator.add)(i, OFFSET, dask_key_name="a"))
        assert future.result(timeout=DEADLINE) == i + OFFSET, "try %d" % i
        del future


# Last in the module: a failed try leaves its future holding the key.
def test_a_key_whose_first_run_failed_returns_the_new_value(client):
    reuse_tries(client, lambda i: client.submit(fail, i, key="a"), 73)
