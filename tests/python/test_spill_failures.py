"""A worker process whose spill directory stops taking files while it runs:
its tasks go on, no value is lost, and the user is told once, not hundreds of
times a second."""
import json
import os
import resource
import shutil
import subprocess
import time
import urllib.request

import pytest

import process_cluster
import zelkor

MIB = 1 << 20

# A write past the size limit fails with EFBIG instead of ending the process.
WORKER = """
import signal, sys, zelkor
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
worker = zelkor.Worker(sys.argv[1], nthreads=2, memory_limit=int(sys.argv[2]), spill_dir=sys.argv[3],
                       connect_timeout=30)
print(worker.address, flush=True)
worker.join()
"""


def random_bytes(i, size):
    """Incompressible; its first byte is its index."""
    import numpy
    value = numpy.random.default_rng(i).integers(0, 255, size=size, dtype=numpy.uint8)
    value[0] = i
    return value


def fetch_json(url):
    with urllib.request.urlopen(url, timeout=30) as reply:
        return json.loads(reply.read())


def limit_file_size(worker):
    resource.prlimit(worker.pid, resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
    return None


def make_read_only(directory):
    """Files can no longer be made in `directory`: by its mode, or, for root,
    whom modes do not stop, by the immutable attribute. Returns the repair."""
    if os.geteuid() != 0:
        os.chmod(directory, 0o500)
        return lambda: os.chmod(directory, 0o700)
    if shutil.which("chattr") is None or subprocess.run(["chattr", "+i", directory]).returncode != 0:
        pytest.skip("no way to make a directory read-only for root here")
    return lambda: subprocess.run(["chattr", "-i", directory], check=True)


def spill_directory_under(base):
    found = [os.path.join(root, d) for root, names, _ in os.walk(base) for d in names if d.startswith("spill-")]
    assert len(found) == 1, found
    return found[0]


# Every spill failed and was tried again at once, 200-380 error lines a second,
# and the spill always in flight kept the paused worker from running anything:
# of 40 tasks a handful finished and the rest, and every later task, waited for
# good with no error anywhere.
@pytest.mark.parametrize("break_disk", ["file size limit", "read-only directory"])
def test_tasks_go_on_when_spilling_fails(tmp_path, break_disk):
    limit, count, size = 100 * MIB, 16, 8 * MIB  # more than the limit in all
    scheduler = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
    worker = process_cluster.Child(WORKER, [scheduler.address, str(limit), str(tmp_path)],
                                   process_cluster.child_env(), 60)
    repair = None
    try:
        scheduler.wait_for_workers(1, timeout=60)
        # The worker made its spill directory; it breaks now, while it runs.
        if break_disk == "file size limit":
            limit_file_size(worker)
        else:
            repair = make_read_only(spill_directory_under(tmp_path))
        with zelkor.Client(scheduler.address) as client:
            futures = client.map(random_bytes, range(count), size=size)
            zelkor.wait(futures, timeout=120)
            assert client.submit(len, "later").result(timeout=60) == 5
            values = client.gather(futures, timeout=120)
            assert [(int(v[0]), v.nbytes) for v in values] == [(i, size) for i in range(count)]

            base = scheduler.dashboard_address
            end = time.monotonic() + 30
            while True:  # the report follows the worker's heartbeat
                row = fetch_json(base + "/api/workers")["workers"][0]
                if row["spill_failing"]:
                    break
                assert time.monotonic() < end, row
                time.sleep(0.2)
            assert row["spill_failed_count"] >= 1
            logs = [r["message"] for r in fetch_json(base + "/api/logs?target=spill&limit=10000")["logs"]]
            assert any(m.startswith("Spilling to disk fails: values stay in memory") for m in logs), logs
            failures = [m for m in logs if m.startswith("Spill failed")]
            # One line per try, the tries seconds apart.
            assert 1 <= len(failures) <= 12, failures
    finally:
        if repair is not None:
            repair()
        worker.kill()
        scheduler.close()
