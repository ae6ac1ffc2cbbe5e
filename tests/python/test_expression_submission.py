"""Expression submission end to end: the client sends a pickled collection
expression, the scheduler expands it with the embedded interpreter (records
blob, Python records or both), and the futures come back once the graph is
ingested; expansion failures reach the client as NotImplementedError
(recoverable) or as the scheduler's error text."""

import pickle

import cloudpickle
import pytest
from dask._task_spec import TaskRef

import zelkor
from records_blob import Blob
from role_helpers import DEADLINE


def inc(x):
    return x + 1


def add(x, y):
    return x + y


def arange(n):
    return list(range(n))


def take(values, index):
    """values[index[0]]: the index arrives as a tuple of one slice or int."""
    return values[index[0]]


def total(items, factor):
    return sum(items) * factor


class Expr:
    """An expression whose three methods answer what it was built with; a
    method given as an exception raises it."""

    def __init__(self, binary=None, graph=None, output_keys=()):
        self.binary = binary
        self.graph = graph
        self.output_keys = list(output_keys)

    def __zelkor_records_binary__(self):
        if self.binary is None:
            raise AttributeError("no records blob")
        if isinstance(self.binary, BaseException):
            raise self.binary
        return self.binary

    def __zelkor_graph__(self):
        if isinstance(self.graph, BaseException):
            raise self.graph
        return self.graph

    def __zelkor_output_keys__(self):
        return self.output_keys


def submit(client, expr, keys=None):
    return client.submit_expression(cloudpickle.dumps(expr), list(expr.output_keys if keys is None else keys))


def sample_blob():
    """Chunk "src": ('src', 0) = arange(6). Chunk "sl" depends on it:
    ('sl', 0) = take(src, (slice(1, None, 2),)), ('sl', 1) = take(src, (4,)),
    ('sl', 2) = identity of ('src', 0). Chunk "tot": ('tot',) = total([sl0, sl1, 2.5... ])."""
    b = Blob(3)
    b.chunk(["src"], [], [pickle.dumps(arange)], 1).record(0, [0], 0, 1).number(6)
    b.chunk(["sl"], ["src"], [pickle.dumps(take)], 3)
    b.record(0, [0], 0, 2).dep(0, [0]).index([(1, None, 2)])
    b.record(0, [1], 0, 2).dep(0, [0]).index([4])
    b.record(0, [2], None, 1).dep(0, [0])
    b.chunk(["tot"], ["sl"], [pickle.dumps(total)], 1)
    b.record(0, [], 0, 2).list(2).dep(0, [1]).dep(0, [1]).real(0.5)
    return b.bytes()


def test_blob_records_and_groups_expand_and_run(client):
    records = [("after", add, (TaskRef("('tot',)"), 1), None, ["('tot',)"])]
    groups = [("src-group", "meta", []), (None, "ignored", ["x"]), ("tot-group", None, ["sl"])]
    expr = Expr(binary=(sample_blob(), records, groups),
                output_keys=["('sl', 0)", "('sl', 2)", "('tot',)", "after"])
    futures = submit(client, expr)
    assert [f.key for f in futures] == expr.output_keys
    assert client.gather(futures, timeout=DEADLINE) == [[1, 3, 5], [0, 1, 2, 3, 4, 5], 4.0, 5.0]


def test_bytearray_blob_and_graph_fallback(client):
    expr = Expr(binary=(bytearray(sample_blob()), [], []), output_keys=["('sl', 1)"])
    assert submit(client, expr)[0].result(timeout=DEADLINE) == 4
    # Without a blob (AttributeError) or declining (NotImplementedError), the
    # Python records are the graph.
    graph = [("g1", inc, (1,), None, []), ("g2", add, (TaskRef("g1"), 10), {}, ["g1"])]
    for binary in (None, NotImplementedError("declined")):
        futures = submit(client, Expr(binary=binary, graph=graph, output_keys=["g2"]))
        assert futures[0].result(timeout=DEADLINE) == 12


@pytest.mark.parametrize(
    "expr, error, text",
    [
        (Expr(binary=(b"\x02", [], []), output_keys=[]), NotImplementedError,
         "^NotImplementedError: records protocol version 2, expected 1$"),
        (Expr(binary=(sample_blob(), [], []), output_keys=["('x', 9)"]), NotImplementedError,
         "^NotImplementedError: expression output key \"\\('x', 9\\)\" is not produced by the expanded graph "
         "\\(5 tasks\\) \u2014 output-key/records lowering mismatch; falling back$"),
        (Expr(graph=NotImplementedError("not this one"), output_keys=[]), NotImplementedError,
         "(?s)^Traceback \\(most recent call last\\):\n.*NotImplementedError: not this one$"),
        (Expr(binary=(b"", []), output_keys=[]), RuntimeError,
         "^ValueError: expected tuple of length 3, but got tuple of length 2$"),
        (Expr(binary=[b"", [], []], output_keys=[]), RuntimeError,
         "^TypeError: 'list' object cannot be converted to 'tuple'$"),
        (Expr(binary=("text", [], []), output_keys=[]), RuntimeError,
         "^TypeError: 'str' object cannot be converted to '`bytes` or `bytearray`'$"),
        (Expr(binary=ValueError("broken"), output_keys=[]), RuntimeError, "(?s)^Traceback.*ValueError: broken$"),
        (Expr(graph=[("a", inc, (TaskRef("b"),), None, ["b"]), ("b", inc, (TaskRef("a"),), None, ["a"])],
              output_keys=["a"]), RuntimeError, "^RuntimeError: Cycle detected between the following keys:"),
    ],
)
def test_expansion_failures(client, expr, error, text):
    with pytest.raises(error, match=text):
        submit(client, expr)
    # The client still works afterwards.
    assert client.submit(inc, 1).result(timeout=DEADLINE) == 2


def test_unreadable_expression_and_fingerprint_mismatch(client):
    with pytest.raises(RuntimeError, match="UnpicklingError|pickle"):
        client.submit_expression(b"not a pickle", ["a"])
    expr = Expr(graph=[("fp", inc, (1,), None, [])], output_keys=["fp"])
    with pytest.raises(NotImplementedError, match="^expression output-key fingerprint mismatch"):
        submit(client, expr, keys=["other"])
    assert submit(client, expr)[0].result(timeout=DEADLINE) == 2


def test_argument_refusals(client):
    with pytest.raises(TypeError, match="^argument 'expr': 'str' object cannot be converted"):
        client.submit_expression("text", [])
    with pytest.raises(TypeError, match="^argument 'output_keys': a str cannot be extracted as a sequence$"):
        client.submit_expression(b"", "a")


def test_phases_are_recorded_as_spans_in_order(client, tracing):
    expr = Expr(binary=(sample_blob(), [], []), output_keys=["('sl', 1)"])
    assert submit(client, expr)[0].result(timeout=DEADLINE) == 4
    names = [s["name"] for s in zelkor.get_spans() if s["name"].startswith("scheduler.expand.")]
    phases = ["scheduler.expand.unpickle", "scheduler.expand.build_graph", "scheduler.expand.dask_order",
              "scheduler.expand.build_task_specs", "scheduler.expand.output_keys"]
    # The recorder drops a span when its lock is busy, so a phase may be missing; those
    # recorded come once each, in the order the phases ran.
    assert names and names == [p for p in phases if p in names]


def test_closed_client_refuses(cluster):
    c = zelkor.Client(cluster[1])
    c.close()
    with pytest.raises(RuntimeError, match="^Failed to send: channel closed$"):
        submit(c, Expr(graph=[], output_keys=[]))
