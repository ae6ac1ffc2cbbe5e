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
