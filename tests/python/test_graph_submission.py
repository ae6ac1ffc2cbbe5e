"""Graph submission end to end, in process and over TCP: task records lowered
and ordered by the client (submit_tasks), ready-made run_specs (submit_graph),
the futures they return, and their refusals."""

import pickle
import struct
import threading
import types

import pytest
from dask._task_spec import TaskRef

import zelkor
from role_helpers import DEADLINE


def inc(x):
    return x + 1


def add(x, y):
    return x + y


def pick(items, y=0):
    """items is [a, {"k": b}]; returns a + b + y."""
    return items[0] + items[1]["k"] + y


def run_spec(func, args):
    """A run_spec made the way the package's Python half makes one."""
    function = pickle.dumps(func)
    return struct.pack("<I", len(function)) + function + pickle.dumps(args)


def placeholder(key):
    return types.SimpleNamespace(__zelkor_future_key__=key)


# ---- submit_tasks ----


def test_submit_tasks_runs_a_graph_with_references_keywords_and_earlier_futures(client):
    earlier = client.submit(inc, 100)
    tasks = [
        ("c", pick, ([TaskRef("a"), {"k": TaskRef("b")}],), {"y": 1000}, ["a", "b"]),
        ("b", add, (TaskRef("a"), 10), None, ["a"]),
        ("a", inc, (1,), {}, []),
        ("d", add, (earlier, TaskRef("c")), None, [earlier.key, "c"]),
    ]
    futures = client.submit_tasks(tasks, ["d", "c", "a"])
    # One future per output key, in the order of the output keys.
    assert [f.key for f in futures] == ["d", "c", "a"]
    assert client.gather(futures, timeout=DEADLINE) == [101 + 1014, 2 + 12 + 1000, 2]


class CountedCall:
    """A callable that counts how often it is pickled."""

    pickled = 0

    def __call__(self, x, y=0):
        return x * 10 + y

    def __reduce__(self):
        type(self).pickled += 1
        return (CountedCall, ())


def test_submit_tasks_pickles_each_function_and_keyword_pair_once(client):
    f = CountedCall()
    shared_kwargs = {"y": 1}
    CountedCall.pickled = 0
    records = [("n%d" % i, f, (i,), None, []) for i in range(3)]
    records += [("s%d" % i, f, (i,), shared_kwargs, []) for i in range(3)]
    # Equal but distinct dicts are pickled apart.
    records += [("e%d" % i, f, (i,), {"y": 2}, []) for i in range(2)]
    keys = [r[0] for r in records]
    futures = client.submit_tasks(records, keys)
    assert CountedCall.pickled == 1 + 1 + 2
    assert client.gather(futures, timeout=DEADLINE) == [0, 10, 20, 1, 11, 21, 2, 12]


def test_submit_tasks_refusals(client):
    with pytest.raises(TypeError, match=r"^argument 'tasks': a str cannot be extracted as a sequence$"):
        client.submit_tasks("abc", [])
    with pytest.raises(TypeError, match=r"^argument 'tasks': 'list' object cannot be converted to 'tuple'$"):
        client.submit_tasks([["a", inc, (1,), None, []]], [])
    with pytest.raises(ValueError, match=r"^expected tuple of length 5, but got tuple of length 4$"):
        client.submit_tasks([("a", inc, (1,), None)], [])
    with pytest.raises(TypeError, match=r"^argument 'tasks': 'int' object cannot be converted to 'str'$"):
        client.submit_tasks([(1, inc, (1,), None, [])], [])
    with pytest.raises(TypeError, match=r"^argument 'tasks': 'int' object cannot be converted to 'Sequence'$"):
        client.submit_tasks([("a", inc, (1,), None, 5)], [])
    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'dict'$"):
        client.submit_tasks([("a", inc, (1,), [("y", 1)], [])], [])
    with pytest.raises(RuntimeError, match=r"^Cycle detected between the following keys:"):
        client.submit_tasks([("x", inc, (TaskRef("y"),), None, ["y"]), ("y", inc, (TaskRef("x"),), None, ["x"])],
                            ["x"])
    with pytest.raises(TypeError, match=r"^argument 'output_keys': a str cannot be extracted as a sequence$"):
        client.submit_tasks([], "a")
    with pytest.raises(OverflowError):
        client.submit_tasks([], [], trace_id=-1)
    # An argument that cannot be pickled fails the call as pickle raises it.
    with pytest.raises(Exception, match="lock"):
        client.submit_tasks([("a", inc, (threading.Lock(),), None, [])], ["a"])
    # None of these sent anything: the client still works.
    assert client.submit_tasks([("ok", inc, (1,), None, [])], ["ok"])[0].result(timeout=DEADLINE) == 2


def test_submit_tasks_empty_and_a_task_listing_its_own_key(client):
    assert client.submit_tasks([], []) == []
    # The self-reference is left out of the ordering only.
    futures = client.submit_tasks([("selfish", inc, (1,), None, [])], ["selfish"])
    assert futures[0].result(timeout=DEADLINE) == 2


# ---- submit_graph ----


def test_submit_graph_runs_ready_made_run_specs(client):
    tasks = [
        ("g-b", run_spec(add, (placeholder("g-a"), 5)), ["g-a"], 1),
        # Any sequence of byte values is a run_spec too.
        ("g-a", list(run_spec(inc, (1,))), [], 0),
        ("g-c", run_spec(pick, ([placeholder("g-a"), {"k": placeholder("g-b")}],)), ["g-a", "g-b"], -2147483648),
    ]
    futures = client.submit_graph(tasks, ["g-c", "g-a", "g-a"])
    assert [f.key for f in futures] == ["g-c", "g-a", "g-a"]
    assert client.gather(futures, timeout=DEADLINE) == [9, 2, 2]
    # Both futures of the repeated key hold it: dropping one leaves the other.
    futures[1].release()
    assert futures[2].result(timeout=DEADLINE) == 2


@pytest.mark.parametrize(
    "priority, text",
    [(2147483648, "2147483648"), (-2147483649, "-2147483649"), (2**70, str(2**70))],
)
def test_submit_graph_refuses_priorities_beyond_i32(client, priority, text):
    tasks = [("fine", run_spec(inc, (1,)), [], 0), ("bad", run_spec(inc, (2,)), [], priority)]
    with pytest.raises(OverflowError, match="^task priority %s is outside the supported i32 range$" % text):
        client.submit_graph(tasks, ["fine", "bad"])


def test_submit_graph_shape_refusals(client):
    with pytest.raises(TypeError, match=r"^argument 'tasks': a str cannot be extracted as a sequence$"):
        client.submit_graph("abc", [])
    with pytest.raises(TypeError, match=r"^argument 'tasks': 'list' object cannot be converted to 'tuple'$"):
        client.submit_graph([["a", b"", [], 0]], [])
    with pytest.raises(ValueError, match=r"^expected tuple of length 4, but got tuple of length 3$"):
        client.submit_graph([("a", b"", [])], [])
    with pytest.raises(TypeError, match=r"^argument 'tasks': a str cannot be extracted as a sequence$"):
        client.submit_graph([("a", "text", [], 0)], [])
    with pytest.raises(TypeError, match=r"^argument 'tasks': a str cannot be extracted as a sequence$"):
        client.submit_graph([("a", b"", "dep", 0)], [])
    with pytest.raises(TypeError, match=r"^argument 'tasks': "):
        client.submit_graph([("a", b"", [], "high")], [])
    with pytest.raises(OverflowError):
        client.submit_graph([("a", [1, 256], [], 0)], [])


def test_trace_ids_are_shared_when_given_and_fresh_otherwise(client, tracing):
    def traces(futures):
        client.gather(futures, timeout=DEADLINE)
        keys = {f.key for f in futures}
        found = {}
        for span in zelkor.get_spans():
            for key in span["keys"]:
                if key in keys and span["trace_id"]:
                    found.setdefault(key, set()).add(span["trace_id"])
        assert set(found) == keys
        return found

    given = traces(client.submit_graph([("t7-%d" % i, run_spec(inc, (i,)), [], 0) for i in range(3)],
                                       ["t7-0", "t7-1", "t7-2"], trace_id=7))
    assert all(ids == {7} for ids in given.values())
    fresh = traces(client.submit_tasks([("t0-%d" % i, inc, (i,), None, []) for i in range(3)],
                                       ["t0-0", "t0-1", "t0-2"]))
    assert all(len(ids) == 1 for ids in fresh.values())
    assert len(set().union(*fresh.values())) == 3


class Reentrant:
    """Calls back into the client while it is being pickled."""

    def __init__(self, client):
        self.client = client
        self.error = None

    def __call__(self, x):
        return x

    def __reduce__(self):
        try:
            self.client.submit_graph([], [])
        except RuntimeError as e:
            self.error = str(e)
        return (CountedCall, ())


def test_the_client_is_held_for_the_whole_call(client):
    f = Reentrant(client)
    client.submit_tasks([("r", f, (1,), None, [])], [])
    assert f.error == "Already borrowed"


def test_both_methods_fail_once_the_client_is_closed(cluster):
    c = zelkor.Client(cluster[1])
    c.close()
    with pytest.raises(RuntimeError, match="^Failed to send: channel closed$"):
        c.submit_graph([("a", run_spec(inc, (1,)), [], 0)], ["a"])
    with pytest.raises(RuntimeError, match="^Failed to send: channel closed$"):
        c.submit_tasks([("a", inc, (1,), None, [])], ["a"])
