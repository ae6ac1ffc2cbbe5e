"""A key given other work right after its client let go of it, on worker
processes of two threads over TCP: the first run may have finished or failed
with its report still on the way, or its value may be travelling to a
dependant's worker, and the new work lands on the same workers. Every try
must get the new work's values, never the first run's value or error, and
never wait for good."""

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


def connected_client(workers):
    """A client of a scheduler with `workers` worker processes of 2 threads."""
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    try:
        with WorkerProcesses(scheduler.address, workers, nthreads=2):
            scheduler.wait_for_workers(workers, timeout=DEADLINE)
            with zelkor.Client(scheduler.address) as c:
                yield c
    finally:
        scheduler.close()


@pytest.fixture(scope="module")
def client():
    yield from connected_client(1)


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


# Keys with dependants, on two worker processes of two threads: a dependant
# placed on the other worker takes its input by a transfer, which may still
# be on its way when the key is released and submitted again.
KEYS = 20


@pytest.fixture(scope="module")
def two_workers():
    yield from connected_client(2)


def submit_round(client, r):
    """km-i holds r * 1000 + i, and kmd-i the negation of its input."""
    futures = []
    for i in range(KEYS):
        value = client.submit(operator.add, r * 1000, i, key="km-%d" % i)
        futures += [value, client.submit(operator.neg, value, key="kmd-%d" % i)]
    return futures


def test_keys_released_with_their_dependants_and_submitted_again_get_the_new_values(two_workers):
    rng = random.Random(79)
    for t in range(60):
        first = submit_round(two_workers, 2 * t)
        time.sleep(rng.uniform(0.0, 0.05))
        for f in first:
            f.release()
        second = submit_round(two_workers, 2 * t + 1)
        values = two_workers.gather(second, timeout=DEADLINE)
        want = [v for i in range(KEYS) for v in ((2 * t + 1) * 1000 + i, -((2 * t + 1) * 1000 + i))]
        assert values == want, "try %d" % t
        for f in second:
            f.release()
