from array import array

import numpy as np
import pytest

import zelkor


def test_chain_orders_dependency_first():
    priorities = zelkor.dask_order(["a", "b"], array("I", [0, 1]), array("I", [0]), [True, True], [])
    assert len(priorities) == 2 and all(type(p) is int for p in priorities)
    assert priorities[0] < priorities[1]


def test_accepted_buffers_and_flags():
    ends = np.array([0, 1], dtype="<u4")
    targets = memoryview(array("I", [5, 0, 7]))[1:2]  # a strided view is gathered
    flags = [np.bool_(True), True]
    plain = zelkor.dask_order(["a", "b"], array("I", [0, 1]), array("I", [0]), [True, True], [])
    assert zelkor.dask_order(keys=("a", "b"), dep_ends=ends, dep_targets=targets, is_task=flags,
                             external_keys=[]) == plain


def test_external_keys_count_as_data():
    # b depends on the persisted future "x" (id 2 = len(keys) + 0).
    priorities = zelkor.dask_order(["a", "b"], array("I", [0, 1]), array("I", [2]), [True, True], ["x"])
    assert len(priorities) == 2


def test_empty_graph():
    assert zelkor.dask_order([], [], [], [], []) == []


@pytest.mark.parametrize("ends,exception,text", [
    (array("H", [0, 1]), BufferError, "buffer contents are not compatible with u32"),
    (np.array([0, 1], dtype=">u4"), BufferError, "buffer contents are not compatible with u32"),
    (np.array([0, 1], dtype="<i4"), BufferError, "buffer contents are not compatible with u32"),
    (np.frombuffer(b"\0" * 9, dtype="<u4", offset=1), BufferError,
     "buffer contents are insufficiently aligned for u32"),
])
def test_buffer_errors(ends, exception, text):
    with pytest.raises(exception) as info:
        zelkor.dask_order(["a", "b"], ends, array("I", [0]), [True, True], [])
    assert str(info.value) == text


def test_non_empty_list_fails_at_the_buffer_request():
    with pytest.raises(TypeError) as info:
        zelkor.dask_order(["a", "b"], [0, 1], array("I", [0]), [True, True], [])
    assert not str(info.value).startswith("argument ")


def test_cycle():
    with pytest.raises(RuntimeError, match=r"^Cycle detected between the following keys:"):
        zelkor.dask_order(["a", "b"], array("I", [1, 2]), array("I", [1, 0]), [True, True], [])
