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


# Known to fail now and then (about one seed in ten in scripts/fault-sweep):
# after transfers to the killed worker fail, a task can be left processing
# on a worker that none of its inputs is sent to (the validation reports
# "Processing task has dep not deliverable to its worker") and the graph
# stops. Not strict, so the runs that pass do not fail the suite either.
@pytest.mark.xfail(reason="a failed transfer can leave a task without its input", strict=False)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_graph_survives_a_killed_and_a_stopped_worker(validation, seed):
    log = fault_graph.run_seed(zelkor, seed, timeout=30)
    assert [event for event, *_ in log] == ["killed", "stopped", "resumed"]
