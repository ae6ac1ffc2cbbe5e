import pytest

import zelkor


@pytest.fixture
def tracing():
    """Recording on with a fresh ring; switched off and drained afterwards."""
    zelkor.disable_tracing()
    zelkor.enable_tracing(1000)
    zelkor.get_spans()
    yield
    zelkor.disable_tracing()
    zelkor.get_spans()


@pytest.fixture
def scheduler():
    """An in-process scheduler, closed afterwards."""
    s = zelkor.Scheduler()
    yield s
    s.close()


@pytest.fixture
def tcp_scheduler():
    """A scheduler on a loopback port of the system's choice, closed afterwards."""
    s = zelkor.Scheduler("127.0.0.1:0")
    yield s
    s.close()


@pytest.fixture(params=["in-process", "tcp", "ws"])
def cluster(request):
    """A scheduler with two workers, in process or over TCP or WebSocket
    loopback: the scheduler and what a client connects to (the object or its
    address)."""
    if request.param == "in-process":
        s = zelkor.Scheduler()
        workers = [zelkor.Worker(s) for _ in range(2)]
        target = s
    else:
        s = zelkor.Scheduler("127.0.0.1:0" if request.param == "tcp" else "ws://127.0.0.1:0/zelkor")
        workers = [zelkor.Worker(s.address) for _ in range(2)]
        target = s.address
    s.wait_for_workers(2, timeout=30)
    yield s, target
    for w in workers:
        w.close()
    s.close()
    for w in workers:
        w.wait_closed()


@pytest.fixture
def client(cluster):
    """A client of the `cluster` fixture's scheduler, closed afterwards."""
    c = zelkor.Client(cluster[1])
    yield c
    c.close()


@pytest.fixture
def served():
    """A TCP scheduler with its dashboard on a free loopback port, one worker
    and one client."""
    s = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
    w = zelkor.Worker(s.address)
    s.wait_for_workers(1, timeout=30)
    c = zelkor.Client(s.address)
    yield s, c
    c.close()
    w.close()
    s.close()
    w.wait_closed()
