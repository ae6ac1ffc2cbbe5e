"""A graph of dependent tasks survives a worker killed and another stopped
for a while, with the scheduler's invariants checked after every batch.
scripts/fault-sweep runs the same scenario over many seeds."""
import pytest

import fault_graph
import zelkor


@pytest.fixture
def validation():
    zelkor.enable_validation(True)
    yield
    zelkor.enable_validation(False)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_graph_survives_a_killed_and_a_stopped_worker(validation, seed):
    log = fault_graph.run_seed(zelkor, seed, timeout=30)
    assert [event for event, *_ in log] == ["killed", "stopped", "resumed"]
