"""What a scheduler's reports show when its workers run in processes of their
own: spans and log lines recorded there, failures of their tasks, and the
package's version, read over HTTP as a browser or a monitoring tool would."""

import json
import urllib.parse
import urllib.request

import pytest

import zelkor
from process_cluster import Child, child_env
from role_helpers import DEADLINE, wait_until

# A network worker in a child process; the first argument is the scheduler's
# address, the second its memory limit in bytes (0: none).
WORKER_SCRIPT = """
import sys
import zelkor
zelkor.enable_tracing(100000)
limit = int(sys.argv[2]) or None
worker = zelkor.Worker(sys.argv[1], memory_limit=limit, connect_timeout=30)
print(worker.address, flush=True)
worker.join()
"""


def get_json(url):
    with urllib.request.urlopen(url, timeout=DEADLINE) as reply:
        return json.loads(reply.read())


def start_worker(scheduler, memory_limit=0, **env):
    environment = child_env()
    environment.update(env)
    return Child(WORKER_SCRIPT, [scheduler.address, str(memory_limit)], environment, 60)


@pytest.fixture
def served_alone():
    """A TCP scheduler with its dashboard, and nothing else yet."""
    s = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
    yield s
    s.close()


@pytest.fixture
def remote_worker(served_alone):
    """The scheduler and one worker in a child process, registered."""
    worker = start_worker(served_alone)
    try:
        served_alone.wait_for_workers(1, timeout=DEADLINE)
        yield served_alone, worker
    finally:
        worker.kill()


def inc(x):
    return x + 1


def fail(x):
    raise ValueError("bad %s" % x)


def test_spans_of_scheduler_worker_process_and_client_reach_the_api(remote_worker):
    s, worker = remote_worker
    with zelkor.Client(s.address) as client:
        assert client.gather(client.map(inc, range(20)), timeout=DEADLINE) == list(range(1, 21))

        def sources():
            spans = get_json(s.dashboard_address + "/api/spans?limit=10000")["spans"]
            found = set()
            for span in spans:
                if span["worker"] == worker.address and span["name"].startswith("worker."):
                    found.add("worker")
                elif span["worker"] == "scheduler" and span["name"].startswith("scheduler."):
                    found.add("scheduler")
                elif span["name"].startswith("client."):
                    found.add("client")
            return found

        wait_until(lambda: sources() == {"scheduler", "worker", "client"})


def test_lines_of_a_workers_pool_jobs_reach_the_api(served_alone):
    # Under memory pressure from the start (a limit far below what the
    # process holds), the worker collects garbage and trims its allocator on
    # the blocking pool; both jobs log there, not on the worker's loop.
    s = served_alone
    worker = start_worker(s, memory_limit=10**6, ZELKOR_PYTHON_GC_ON_PRESSURE="1", ZELKOR_MALLOC_TRIM_ON_SPILL="1",
                          ZELKOR_LOG_CAPTURE_LEVEL="debug")
    try:
        s.wait_for_workers(1, timeout=DEADLINE)

        def lines(text):
            query = urllib.parse.urlencode({"worker": worker.address, "message_contains": text, "limit": 5})
            return get_json("%s/api/logs?%s" % (s.dashboard_address, query))["logs"]

        wait_until(lambda: lines("python_gc_on_pressure collected=") and lines("malloc_trim_on_pressure"))
        line = lines("python_gc_on_pressure collected=")[0]
        assert line["source"] == {"type": "Worker", "address": worker.address}
        assert line["target"] == "memory" and line["level"] == "info"
    finally:
        worker.kill()


def test_cluster_counts_failures_of_workers_in_other_processes(remote_worker):
    s, _ = remote_worker
    # The count is the process's, which earlier schedulers may have raised.
    before = get_json(s.dashboard_address + "/api/cluster")["tasks_failed"]
    with zelkor.Client(s.address) as client:
        futures = [client.submit(fail, i) for i in range(2)]
        for future in futures:
            with pytest.raises(ValueError):
                future.result(timeout=DEADLINE)
        report = get_json(s.dashboard_address + "/api/cluster")
        assert report["tasks_erred"] == 2 and report["tasks_failed"] - before == 2


def test_the_package_version_is_reported(served_alone):
    assert zelkor.__version__ and zelkor.__version__[0].isdigit()
    report = get_json(served_alone.dashboard_address + "/api/cluster")
    assert report["zelkor_version"] == zelkor.__version__
    versions = get_json(served_alone.dashboard_address + "/api/versions")["versions"]
    assert versions["zelkor"] == zelkor.__version__

