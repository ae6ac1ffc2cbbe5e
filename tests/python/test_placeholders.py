import pickle
import types

import pytest
from dask._task_spec import TaskRef

import _zelkor_probe as probe


class Future:
    def __init__(self, key):
        self.key = key


class ListSubclass(list):
    pass


def placeholder(key):
    return types.SimpleNamespace(__zelkor_future_key__=key)


def test_lower_dep_refs_replaces_futures_and_task_refs_at_any_depth():
    f, g = Future("f-1"), Future("g-2")
    value = (1, [f, {"k": g, "r": TaskRef(("x", 0))}], "s")
    lowered = probe.lower_dep_refs(value, Future, TaskRef)
    assert lowered == (1, [placeholder("f-1"), {"k": placeholder("g-2"), "r": placeholder("('x', 0)")}], "s")
    assert value[1][0] is f and value[1][1]["k"] is g  # the input is not changed


def test_extract_futures_collects_keys_in_walk_order():
    f, g = Future("f"), Future("g")
    ref = TaskRef("t")
    lowered, keys = probe.extract_futures((f, [g, {"a": f, "b": ref}], f), Future)
    assert keys == ["f", "g", "f", "f"]
    assert lowered == (placeholder("f"), [placeholder("g"), {"a": placeholder("f"), "b": ref}], placeholder("f"))
    assert lowered[1][1]["b"] is ref


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda f: {f}, id="set"),
        pytest.param(lambda f: ListSubclass([f]), id="list-subclass"),
        pytest.param(lambda f: {f: 1}, id="dict-key"),
        pytest.param(lambda f: types.SimpleNamespace(inner=f), id="other-object"),
    ],
)
def test_references_outside_searched_containers_stay(make):
    f = Future("f")
    value = [make(f)]
    lowered, keys = probe.extract_futures(value, Future)
    assert keys == [] and lowered is value and lowered[0] is value[0]
    assert probe.lower_dep_refs(value, Future, TaskRef) is value


def test_unchanged_containers_are_kept_and_sharing_survives():
    shared = [1, 2]
    f = Future("f")
    value = (shared, {"x": shared}, [f])
    lowered, _ = probe.extract_futures(value, Future)
    assert lowered[0] is shared and lowered[1] is value[1]
    restored = pickle.loads(pickle.dumps(lowered))
    assert restored[0] is restored[1]["x"]


def test_placeholder_pickles_as_simple_namespace():
    lowered, _ = probe.extract_futures([Future("k")], Future)
    assert pickle.dumps(lowered[0]) == pickle.dumps(placeholder("k"))
    assert type(lowered[0]) is types.SimpleNamespace and vars(lowered[0]) == {"__zelkor_future_key__": "k"}


class KeyRaises:
    @property
    def key(self):
        raise LookupError("no key here")


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: probe.extract_futures([Future(5)], Future), TypeError,
         "'int' object cannot be converted to 'str'"),
        (lambda: probe.extract_futures({"a": KeyRaises()}, KeyRaises), LookupError, "no key here"),
        (lambda: probe.lower_dep_refs((KeyRaises(),), Future, KeyRaises), LookupError, "no key here"),
    ],
)
def test_errors_end_the_walk(call, error, text):
    with pytest.raises(error, match=text):
        call()


def nested(depth, leaf):
    value = leaf
    for i in range(depth):
        value = [value] if i % 3 == 0 else (value,) if i % 3 == 1 else {"d": value}
    return value


def test_deep_nesting_raises_recursion_error():
    lowered, keys = probe.extract_futures(nested(999, Future("deep")), Future)
    assert keys == ["deep"]
    for call in (lambda v: probe.extract_futures(v, Future), lambda v: probe.lower_dep_refs(v, Future, TaskRef)):
        with pytest.raises(RecursionError, match="nest deeper than 1000"):
            call(nested(1001, Future("deep")))
        with pytest.raises(RecursionError):
            call(nested(100000, 0))
