"""A worker process's memory while a client gathers values it holds mostly on
disk: what it reads back for the client is bounded by its memory limit."""
import subprocess
import time

import pytest

import process_cluster
import zelkor

MIB = 1 << 20

# Answers each line on its input with the counts of keys it holds in memory
# and on disk; ends with its input.
WORKER = """
import sys, zelkor
worker = zelkor.Worker(sys.argv[1], nthreads=1, memory_limit=int(sys.argv[2]), connect_timeout=30)
print(worker.address, flush=True)
for _ in sys.stdin:
    print(len(worker.data_keys), len(worker.spilled_keys), flush=True)
"""


def random_bytes(i, size):
    """Incompressible, so that neither the spill files nor the wire shrink it;
    its first byte is its index."""
    import numpy
    value = numpy.random.default_rng(i).integers(0, 255, size=size, dtype=numpy.uint8)
    value[0] = i
    return value


def memory_of(pid):
    """Resident memory and its high-water mark, in bytes."""
    found = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                found[name] = int(value.split()[0]) * 1024
    return found["VmRSS"], found["VmHWM"]


def wait_until_settled(worker, count, timeout=60):
    """Until the worker holds each of `count` keys either in memory or on
    disk, with at most two in memory: its spills are over."""
    end = time.monotonic() + timeout
    while True:
        worker.process.stdin.write("?\n")
        worker.process.stdin.flush()
        in_memory, on_disk = map(int, worker.process.stdout.readline().split())
        if in_memory + on_disk == count and in_memory <= 2:
            return
        assert time.monotonic() < end, "the worker still holds %d in memory, %d on disk" % (in_memory, on_disk)
        time.sleep(0.05)


def reset_high_water_mark(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


@pytest.fixture
def limited_worker(request):
    limit = getattr(request, "param", 100 * MIB)
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    worker = process_cluster.Child(WORKER, [scheduler.address, str(limit)], process_cluster.child_env(), 60,
                                   stdin=subprocess.PIPE)
    try:
        scheduler.wait_for_workers(1, timeout=60)
        yield scheduler, worker, limit
    finally:
        worker.kill()
        scheduler.close()


# 12 values of 40 MiB, five times the limit, nearly all spilled: reading
# them all back at once, or holding several copies of each on its way out,
# took the worker hundreds of MiB past its limit. What the gather adds to
# what the worker held must stay within the limit.
def test_gathering_spilled_values_stays_near_the_memory_limit(limited_worker):
    scheduler, worker, limit = limited_worker
    count, size = 12, 40 * MIB
    with zelkor.Client(scheduler.address) as client:
        futures = client.map(random_bytes, range(count), size=size)
        zelkor.wait(futures, timeout=120)
        # The spills that computing caused are not the gather's peak.
        wait_until_settled(worker, count)
        reset_high_water_mark(worker.pid)
        _, start = memory_of(worker.pid)
        assert start < limit + 64 * MIB, "the worker holds %d MiB before the gather" % (start // MIB)
        values = client.gather(futures, timeout=120)
        _, peak = memory_of(worker.pid)
        assert [(int(v[0]), v.nbytes) for v in values] == [(i, size) for i in range(count)]
        assert peak - start <= limit, "the gather took the worker from %d to %d MiB, its limit being %d MiB" % (
            start // MIB, peak // MIB, limit // MIB)


def numpy_loaded():
    import numpy  # noqa: F401
    return True


# The worker frees released values on its own thread, without the
# interpreter lock: an idle worker runs no Python that would take their
# references back, so they stayed alive for good. Once they are, the memory
# they held is given back to the system without waiting for an idle period.
@pytest.mark.parametrize("limited_worker", [400 * MIB], indirect=True)
def test_released_values_leave_an_idle_worker(limited_worker):
    scheduler, worker, limit = limited_worker
    count, size = 20, 8 * MIB  # all held in memory: within the limit
    with zelkor.Client(scheduler.address) as client:
        assert client.submit(numpy_loaded).result(timeout=60)
        baseline, _ = memory_of(worker.pid)
        futures = client.map(random_bytes, range(count), size=size)
        zelkor.wait(futures, timeout=60)
        holding, _ = memory_of(worker.pid)
        assert holding - baseline >= count * size * 3 // 4, "the worker does not hold the values"
        for future in futures:
            future.release()
        end = time.monotonic() + 20
        while True:
            now, _ = memory_of(worker.pid)
            if now - baseline <= 48 * MIB:
                break
            assert time.monotonic() < end, "%d MiB before, %d MiB holding, %d MiB after release" % (
                baseline // MIB, holding // MIB, now // MIB)
            time.sleep(0.1)
