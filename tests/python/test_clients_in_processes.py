"""Clients in separate processes on one scheduler: each process numbers its
clients on its own, yet their ids and default keys must not meet, or one
client's connection and results go to the other."""
import re
import subprocess

import process_cluster
import zelkor
from role_helpers import DEADLINE

# Connects, prints its text form, then on a line from the parent submits the
# same calls as its twin with its own numbers and prints the results.
CLIENT = """
import operator, sys
import zelkor
client = zelkor.Client(sys.argv[1])
n = int(sys.argv[2])
print(repr(client), flush=True)
sys.stdin.readline()
one = client.submit(operator.add, n, 0)
many = client.map(operator.add, range(5), [n] * 5)
print(one.key, one.result(timeout=60), *client.gather(many, timeout=60), flush=True)
sys.stdin.read()
client.close()
"""


def test_two_client_processes_get_their_own_results(tcp_scheduler):
    worker = zelkor.Worker(tcp_scheduler.address)
    children = []
    try:
        tcp_scheduler.wait_for_workers(1, timeout=DEADLINE)
        env = process_cluster.child_env()
        for n in (100, 200):
            children.append(process_cluster.Child(CLIENT, [tcp_scheduler.address, str(n)], env, DEADLINE,
                                                  stdin=subprocess.PIPE))
        # Both are connected now; each child's first line is its text form.
        ids = [re.search(r'id="(client-\d+)"', child.address).group(1) for child in children]
        assert ids[0] != ids[1]
        for child in children:
            child.process.stdin.write("go\n")
            child.process.stdin.flush()
        lines = [process_cluster.read_address(child.process, DEADLINE).split() for child in children]
        keys = [line[0] for line in lines]
        assert all(key.startswith("add-") for key in keys) and keys[0] != keys[1]
        assert [line[1:] for line in lines] == [
            [str(n)] + [str(i + n) for i in range(5)] for n in (100, 200)
        ]
    finally:
        for child in children:
            child.kill()
        worker.close()
