"""A worker process killed with SIGKILL in the middle of a map: the client
still gets every result, recomputed where the lost worker held it."""

import os
import subprocess
import sys
import time

import zelkor
from role_helpers import DEADLINE, wait_until

WORKER = "import sys, zelkor; zelkor.Worker(sys.argv[1]).join()"


def slow_inc(x):
    time.sleep(0.05)
    return x + 1


def test_a_worker_killed_mid_map_loses_no_result(tcp_scheduler):
    package_root = os.path.dirname(os.path.dirname(zelkor.__file__))
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, here]))
    workers = [
        subprocess.Popen([sys.executable, "-c", WORKER, tcp_scheduler.address], env=env, stderr=subprocess.DEVNULL)
        for _ in range(2)
    ]
    try:
        tcp_scheduler.wait_for_workers(2, timeout=DEADLINE)
        with zelkor.Client(tcp_scheduler.address) as client:
            futures = client.map(slow_inc, range(60))
            wait_until(lambda: sum(f.done for f in futures) >= 10)
            workers[0].kill()
            workers[0].wait(timeout=DEADLINE)
            assert client.gather(futures, timeout=120) == list(range(1, 61))
            assert sum(client.gather([client.submit(slow_inc, f) for f in futures], timeout=120)) == sum(range(2, 62))
    finally:
        for w in workers:
            w.kill()
            w.wait(timeout=DEADLINE)
