"""Dask collections through Client.compute, persist and get: the calls the
client makes into zelkor.dask, and dask graphs, arrays and bags computed on
a cluster in process and over TCP."""

import operator
import threading

import dask
import dask.array as da
import dask.bag as db
import numpy as np
import pytest
from dask._task_spec import Task, TaskRef
from dask.delayed import delayed

import process_cluster
import zelkor
import zelkor.dask
from role_helpers import DEADLINE


def inc(x):
    return x + 1


def add(x, y):
    return x + y


class Boom(Exception):
    pass


def explode(x):
    raise Boom(f"no value for {x}")


# ---- the calls into zelkor.dask ----


@pytest.fixture
def idle_client(scheduler):
    c = zelkor.Client(scheduler)
    yield c
    c.close()


class Recorder:
    """Stands in for a function of zelkor.dask: notes its arguments, returns
    a fresh object."""

    def __init__(self):
        self.calls = []
        self.result = object()

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        return self.result


CALLS = [
    # (method, function of zelkor.dask, positional, keywords, keyword items passed on)
    ("compute", "client_compute", ["x"], {}, [("sync", False), ("optimize_graph", True)]),
    ("compute", "client_compute", ["x"], {"retries": 2}, [("sync", False), ("optimize_graph", True), ("retries", 2)]),
    ("compute", "client_compute", ["x", True, False], {"b": 1, "a": 2},
     [("sync", True), ("optimize_graph", False), ("b", 1), ("a", 2)]),
    ("compute", "client_compute", ["x"], {"optimize_graph": np.bool_(False), "sync": True},
     [("sync", True), ("optimize_graph", False)]),
    ("persist", "persist", ["x"], {}, [("optimize_graph", True)]),
    ("persist", "persist", ["x"], {"z": 1, "optimize_graph": False}, [("optimize_graph", False), ("z", 1)]),
    ("get", "get", ["d", "k"], {}, [("sync", True)]),
    ("get", "get", ["d", "k"], {"num_workers": 4, "pool": None}, [("sync", True)]),
    ("get", "get", ["d", "k"], {"sync": True}, [("sync", True)]),
    ("get", "get", ["d", "k"], {"sync": False}, [("sync", False)]),
    ("get", "get", ["d", "k"], {"sync": 0}, [("sync", True)]),
    ("get", "get", ["d", "k"], {"sync": None}, [("sync", True)]),
    ("get", "get", [], {"keys": "k", "dsk": "d"}, [("sync", True)]),
]


@pytest.mark.parametrize("method, function, positional, keywords, passed", CALLS)
def test_each_method_calls_its_function_with_the_client_and_fixed_keywords(
    idle_client, monkeypatch, method, function, positional, keywords, passed
):
    recorder = Recorder()
    monkeypatch.setattr(zelkor.dask, function, recorder)
    result = getattr(idle_client, method)(*positional, **keywords)
    assert result is recorder.result
    (args, kwargs), = recorder.calls
    assert args[0] is idle_client
    # The collections (or graph and keys) are passed on as they are, given
    # by position or by name.
    expected = ["d", "k"] if method == "get" else ["x"]
    assert list(args[1:]) == expected
    assert kwargs == passed
    assert all(type(v) is bool for name, v in kwargs if name in ("sync", "optimize_graph"))


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda c: c.compute("x", sync=1), "argument 'sync'"),
        (lambda c: c.compute("x", optimize_graph="yes"), "argument 'optimize_graph'"),
        (lambda c: c.persist("x", optimize_graph=None), "argument 'optimize_graph'"),
        (lambda c: c.compute("x", 1), "argument 'sync'"),
        (lambda c: c.compute(), "missing required argument 'collections'"),
        (lambda c: c.compute("x", collections="y"), "multiple values for argument 'collections'"),
        (lambda c: c.get("d"), "missing required argument 'keys'"),
        (lambda c: c.persist("x", True, 3), "takes from 1 to 2 positional arguments"),
    ],
)
def test_argument_errors_are_raised_before_the_package_is_called(idle_client, monkeypatch, call, text):
    recorder = Recorder()
    for name in ("client_compute", "persist", "get"):
        monkeypatch.setattr(zelkor.dask, name, recorder)
    with pytest.raises(TypeError, match=text):
        call(idle_client)
    assert recorder.calls == []


def test_the_functions_exceptions_propagate_unchanged(idle_client, monkeypatch):
    raised = Boom("from the package")

    def failing(*args, **kwargs):
        raise raised

    monkeypatch.setattr(zelkor.dask, "client_compute", failing)
    with pytest.raises(Boom) as info:
        idle_client.compute("x")
    assert info.value is raised
    monkeypatch.delattr(zelkor.dask, "get")
    with pytest.raises(AttributeError):
        idle_client.get({}, "k")


def test_the_client_is_free_for_exclusive_methods_while_the_function_runs(idle_client, monkeypatch):
    def uses_the_client(client, collections, **kwargs):
        # submit_tasks takes the client exclusively.
        return client.submit_tasks([], [])

    monkeypatch.setattr(zelkor.dask, "persist", uses_the_client)
    assert idle_client.persist("x") == []


# ---- collections on a cluster ----


@pytest.mark.parametrize("cluster", ["in-process", "tcp"], indirect=True)
class TestOnACluster:
    def test_compute_returns_futures_or_values(self, client):
        a = delayed(inc)(1)
        b = delayed(add)(a, delayed(inc)(a))
        future = client.compute(b)
        assert isinstance(future, zelkor.Future)
        assert future.result(timeout=DEADLINE) == 5
        # A list gives a list; objects that are no collection pass through.
        futures = client.compute([a, 7, b])
        assert futures[1] == 7
        assert client.gather([futures[0], futures[2]], timeout=DEADLINE) == [2, 5]
        assert client.compute((b, a), sync=True) == [5, 2]
        assert client.compute(b, sync=True, optimize_graph=False) == 5

    def test_arrays_and_bags(self, client):
        x = da.arange(20, chunks=6)
        y = (x * 2 + da.ones(20, chunks=5)).reshape(4, 5)
        total, matrix = client.compute([y.sum(), y.T], sync=True)
        expected = (np.arange(20) * 2 + 1).reshape(4, 5)
        assert total == expected.sum()
        np.testing.assert_array_equal(matrix, expected.T)
        bag = db.from_sequence(range(10), npartitions=3).map(inc).filter(lambda v: v % 2 == 0)
        assert client.compute(bag, sync=True) == [2, 4, 6, 8, 10]
        assert client.compute(bag.sum()).result(timeout=DEADLINE) == 30

    def test_dask_compute_and_the_configured_scheduler_run_on_the_client(self, client, monkeypatch):
        graphs = []
        real_get = zelkor.dask.get

        def noting_get(c, dsk, keys, **kwargs):
            graphs.append(keys)
            return real_get(c, dsk, keys, **kwargs)

        monkeypatch.setattr(zelkor.dask, "get", noting_get)
        x = da.arange(12, chunks=4)
        lazy = delayed(sum)([delayed(inc)(i) for i in range(4)])
        assert dask.compute(x.sum(), lazy, {"k": lazy}, scheduler=client) == (66, 10, {"k": 10})
        with dask.config.set(scheduler=client):
            assert lazy.compute() == 10
            np.testing.assert_array_equal((x + 1).compute(), np.arange(12) + 1)
        assert len(graphs) == 3

    def test_get_runs_a_plain_graph_for_nested_keys(self, client):
        graph = {"a": 1, "b": (inc, "a"), "c": (add, "a", "b"), ("t", 0): (operator.mul, "c", 10), "unused": (explode, 0)}
        assert client.get(graph, "c") == 3
        futures = client.get(graph, ["b", ["c"]], sync=False)
        assert client.gather([futures[0], futures[1][0]], timeout=DEADLINE) == [2, 3]
        # Dask's own keywords are accepted and not used.
        assert client.get(graph, ["c"], num_workers=3) == (3,)
        # The same nesting as Dask's own schedulers give, tuples for lists.
        for keys in ["c", ("t", 0), [], ["c"], [["c", ("t", 0)], "b"], [[], [["b"]], "c"]]:
            ours = client.get(graph, keys)
            theirs = dask.get(graph, keys)
            assert ours == theirs and _shape(ours) == _shape(theirs), keys
        assert isinstance(futures, tuple) and isinstance(futures[1], tuple)

    def test_persisted_collections_are_backed_by_futures(self, client):
        a = delayed(inc)(10)
        x = da.arange(10, chunks=4) + 1
        pa, px, other = client.persist([a, x, "other"])
        assert other == "other"
        assert all(isinstance(v, zelkor.Future) for v in px.__dask_graph__().values())
        assert client.compute(pa, sync=True) == 11
        assert client.compute(delayed(add)(pa, 1), sync=True) == 12
        np.testing.assert_array_equal(client.compute(px * 2, sync=True), (np.arange(10) + 1) * 2)
        # dask.persist hands the work to the client as well.
        (py,) = dask.persist(x.sum(), scheduler=client)
        assert isinstance(next(iter(py.__dask_graph__().values())), zelkor.Future)
        assert py.compute(scheduler=client) == 55

    def test_a_computation_on_a_persisted_value_outlives_the_persisted_collection(self, client):
        persisted = client.persist(delayed(inc)(1))
        result = client.compute(delayed(inc)(persisted))
        del persisted
        assert result.result(timeout=DEADLINE) == 3

    def test_futures_inside_collections_are_dependencies(self, client):
        future = client.submit(inc, 41)
        assert client.compute(delayed(add)(future, 1), sync=True) == 43
        assert client.get({"x": (inc, future)}, "x") == 43

    def test_a_failing_task_raises_its_exception(self, client):
        failing = delayed(inc)(delayed(explode)(3))
        with pytest.raises(Boom, match="no value for 3"):
            client.compute(failing).result(timeout=DEADLINE)
        with pytest.raises(Boom, match="no value for 3"):
            client.compute([failing], sync=True)
        with pytest.raises(Boom, match="no value for 3"):
            dask.compute(failing, scheduler=client)
        with pytest.raises(Boom):
            client.get({"x": (explode, 1)}, "x")
        # The client goes on working.
        assert client.compute(delayed(inc)(1), sync=True) == 2

    def test_keys_that_share_their_text_are_refused(self, client):
        with pytest.raises(ValueError, match="same text"):
            client.get({1: 10, "1": 20, "x": (add, 1, "1")}, "x")
        assert client.get({1: 10, "x": (add, 1, 5)}, "x") == 15


def _shape(value):
    if isinstance(value, (tuple, list)):
        return (type(value), [_shape(v) for v in value])
    return None


@pytest.mark.parametrize(
    "key, text",
    [
        ("x", "x"),
        (("x", 0, 1), "('x', 0, 1)"),
        (("x", np.int64(0), np.int32(1)), "('x', 0, 1)"),
        (("x", np.uint8(3), np.float64(1.5)), "('x', 3, 1.5)"),
        (("x", (np.int64(2), "y")), "('x', (2, 'y'))"),
        ((np.str_("x"), np.int16(4)), "('x', 4)"),
        (np.int64(5), "5"),
        (("x", True), "('x', 1)"),
    ],
)
def test_a_key_has_one_text_whatever_numbers_it_holds(key, text):
    assert zelkor.dask.key_text(key) == text


@pytest.mark.parametrize("cluster", ["in-process"], indirect=True)
class TestBrokenGraphs:
    def test_a_graph_naming_its_inputs_with_numpy_integers_runs(self, client):
        x = da.ones((8, 8), chunks=(4, 4))
        y = da.diagonal(da.ones((8, 8), chunks=(4, 4))) + x
        with dask.config.set(scheduler=client.get):
            np.testing.assert_array_equal(y.compute(), np.full((8, 8), 2.0))
        graph = {("a", 0): 1, ("b", 0): Task(("b", 0), inc, TaskRef(("a", np.int64(0))))}
        assert client.get(graph, ("b", np.int32(0))) == 2

    def test_a_dependency_that_is_nowhere_is_refused_at_submission(self, client):
        broken = {"x": Task("x", add, TaskRef(("nowhere", 1)), TaskRef("y")), "y": 1}
        with pytest.raises(ValueError) as info:
            client.get(broken, "x")
        assert "task 'x'" in str(info.value) and "('nowhere', 1)" in str(info.value)
        with pytest.raises(ValueError, match="task 'z'"):
            client.get({"z": Task("z", inc, TaskRef("gone"))}, "z")
        assert client.compute(delayed(inc)(1), sync=True) == 2
        # A key this client holds is a dependency, however the graph names it.
        future = client.submit(inc, 1)
        assert client.get({"x": Task("x", inc, TaskRef(future.key))}, "x") == 3
        assert client.get({"x": (inc, future)}, "x") == 3
        assert client.get({"x": future, "y": (inc, "x")}, ["x", "y"]) == (2, 3)
        key = future.key
        del future
        with pytest.raises(ValueError, match="depends on key"):
            client.get({"x": Task("x", inc, TaskRef(key))}, "x")
        # An output key that nothing computes: KeyError, as Dask's schedulers.
        with pytest.raises(KeyError):
            client.get({"a": 1}, "b")
        assert client.get({"a": 1}, ["a"]) == (1,)

    def test_an_object_that_cannot_be_pickled_is_a_clear_type_error(self, client):
        lock = threading.Lock()
        with pytest.raises(TypeError) as info:
            client.compute(delayed(lambda v, _: v)(1, lock), sync=True)
        text = str(info.value)
        assert "cannot be sent to a worker" in text and "_thread.lock" in text and "lambda" in text
        with pytest.raises(TypeError, match="_thread.lock"):
            with dask.config.set(scheduler=client.get):
                da.store(da.ones(4, chunks=2), np.zeros(4), lock=lock)
        assert client.compute(delayed(inc)(1), sync=True) == 2


def test_collections_on_workers_in_processes_of_their_own(tcp_scheduler):
    with process_cluster.WorkerProcesses(tcp_scheduler.address, 2) as workers:
        tcp_scheduler.wait_for_workers(len(workers), timeout=DEADLINE)
        with zelkor.Client(tcp_scheduler.address) as client:
            x = da.arange(30, chunks=7)
            px = client.persist(x * 3)
            future = client.submit(inc, 4)
            total, lazy = client.compute([px.sum(), delayed(add)(future, delayed(inc)(1))], sync=True)
            assert (total, lazy) == (3 * 435, 7)
            with pytest.raises(Boom, match="no value for 2"):
                dask.compute(delayed(explode)(2), scheduler=client)


def test_fresh_worker_processes_of_several_threads_import_dask_array_inside_the_graph():
    # The workers never import dask.array themselves: the first tasks of the
    # graph, on eight threads at once, bring it in as they unpickle their
    # nodes (a half-imported package failed some of them).
    x = da.random.RandomState(5).random((48, 48), chunks=6)
    graph = (x + da.arange(48, chunks=6)).sum()
    expected = graph.compute(scheduler="sync")
    for _ in range(3):
        scheduler = zelkor.Scheduler("127.0.0.1:0")
        try:
            with process_cluster.WorkerProcesses(scheduler.address, 2, nthreads=8) as workers:
                scheduler.wait_for_workers(len(workers), timeout=DEADLINE)
                with zelkor.Client(scheduler.address) as client:
                    assert client.compute(graph, sync=True) == pytest.approx(expected)
        finally:
            scheduler.close()
