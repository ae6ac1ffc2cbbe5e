"""A client that goes away in the middle of its graph: the scheduler releases
its keys, the workers drop the data, and the cluster serves the next client."""
import subprocess

import pytest

import fault_graph
import process_cluster
import zelkor
from role_helpers import DEADLINE, wait_until, workers_of

BLOCKS = 16

# Holds 16 blocks of 1 MiB and 16 slow sums of them, then waits to be killed.
CLIENT = """
import sys
import zelkor
import fault_graph
from test_faults_clients import submit_graph
client = zelkor.Client(sys.argv[1])
futures = submit_graph(client)
print("submitted", flush=True)
sys.stdin.read()
"""


def submit_graph(client):
    blocks = client.map(fault_graph.block, range(BLOCKS))
    zelkor.wait(blocks, timeout=DEADLINE)
    sums = [client.submit(fault_graph.total, blocks[i], blocks[(i + 1) % BLOCKS], 0.3) for i in range(BLOCKS)]
    return blocks + sums


@pytest.fixture
def cluster():
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    with workers_of(scheduler, 2, nthreads=2) as workers:
        yield scheduler, workers


def holds_nothing(scheduler, workers):
    return scheduler.n_tasks == 0 and all(w.data_keys == [] and w.memory_used == 0 for w in workers)


@pytest.mark.parametrize("how", ["process killed", "client closed"])
def test_a_client_leaving_mid_graph_releases_its_keys(cluster, how):
    scheduler, workers = cluster
    if how == "process killed":
        child = process_cluster.Child(CLIENT, [scheduler.address], process_cluster.child_env(), DEADLINE,
                                      stdin=subprocess.PIPE)
        try:
            # Blocks in memory and sums running or waiting when the client dies.
            wait_until(lambda: sum(len(w.data_keys) for w in workers) >= BLOCKS and scheduler.n_tasks == 2 * BLOCKS)
        finally:
            child.kill()
    else:
        client = zelkor.Client(scheduler.address)
        futures = submit_graph(client)
        wait_until(lambda: scheduler.n_tasks == 2 * BLOCKS)
        client.close()
        del futures
    wait_until(lambda: holds_nothing(scheduler, workers))

    # The next client computes as before. (Its keys differ from the departed
    # client's: a client in another process may have had the same name.)
    with zelkor.Client(scheduler.address) as client:
        inputs = client.map(fault_graph.combine, [1, 2], [10, 20])
        assert client.submit(fault_graph.combine, 0, *inputs).result(timeout=DEADLINE) == 33
    wait_until(lambda: holds_nothing(scheduler, workers))
