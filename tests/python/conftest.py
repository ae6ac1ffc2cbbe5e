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
