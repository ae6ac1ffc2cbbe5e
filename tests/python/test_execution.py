import collections
import pickle
import struct
import subprocess
import sys
import threading
import types

import cloudpickle
import dask.sizeof
import numpy as np
import pytest

import _zelkor_probe as probe
import payload_helpers
from payload_helpers import CountedFunction


class Future:
    def __init__(self, key):
        self.key = key


def spec(func, *args):
    return probe.build_run_specs(func, [args], Future)[0]


def raw_spec(function_pickle, argument_pickle):
    return probe.encode_run_spec(function_pickle, argument_pickle)


def run(*tasks, nthreads=1):
    """Runs (run_spec, inputs) pairs as tasks "t0", "t1", ... on one executor thread."""
    items = [("t%d" % i, s, inputs) for i, (s, inputs) in enumerate(tasks)]
    return probe.run_tasks(items, nthreads=nthreads)["outcomes"]


def run_one(run_spec, inputs=None):
    return run((run_spec, inputs))[0]


def obj(value):
    return ("object", value)


def error_of(outcome):
    assert outcome["kind"] == "erred"
    return probe.loads_exception(outcome["exception"])


def failure_text(outcome):
    error = error_of(outcome)
    assert type(error) is RuntimeError or isinstance(error, RecursionError)
    (text,) = error.args
    assert outcome["traceback"] == text
    return text


def identity(*args):
    return args


@pytest.mark.parametrize("run_spec, text", [(b"\x01\x00", "run_spec too short"),
                                            (b"\x09\x00\x00\x00abc", "run_spec truncated")])
def test_malformed_run_spec_fails_without_the_interpreter(run_spec, text):
    before = probe.counters()["exec_acquire_gil"][0]
    outcome = run_one(run_spec)
    assert outcome == {"key": "t0", "kind": "erred", "exception": text.encode(), "traceback": text}
    assert probe.counters()["exec_acquire_gil"][0] == before


Point = collections.namedtuple("Point", "x y")


@pytest.mark.parametrize(
    "function, arguments, expected",
    [
        (pickle.dumps(identity), pickle.dumps([1, 2]),
         "args is not a tuple: 'list' object cannot be converted to 'tuple'"),
        (pickle.dumps(identity), b"", "failed to unpickle args: EOFError: Ran out of input"),
        (b"\x80\x04junk", pickle.dumps(()), "failed to unpickle func: "),
    ],
)
def test_failures_before_the_call(function, arguments, expected):
    before = probe.counters()
    outcome = run_one(raw_spec(function, arguments))
    assert failure_text(outcome).startswith(expected)
    after = probe.counters()
    assert after["exec_call"][0] == before["exec_call"][0]
    assert after["exec_deserialize"][0] == before["exec_deserialize"][0]


def test_tuple_subclass_arguments_are_accepted_and_resolved():
    outcome = run_one(raw_spec(pickle.dumps(identity), pickle.dumps(Point(1, types.SimpleNamespace(
        __zelkor_future_key__="dep")))), {"dep": obj("value")})
    assert outcome["value"] == ("object", (1, "value"))


def placeholder(key):
    return types.SimpleNamespace(__zelkor_future_key__=key)


class DictSubclass(dict):
    pass


def test_placeholders_are_replaced_by_their_values():
    shared = ["shared"]
    inside_subclass = DictSubclass(p=placeholder("a"))
    arguments = (placeholder("a"), [{"k": placeholder("a")}, placeholder("b")], inside_subclass, (1, "s", None))
    outcome = run_one(spec(identity, *arguments), {"a": obj(shared), "b": obj(2)})
    a, rest, subclass, plain = outcome["value"][1]
    assert a is rest[0]["k"] and a == shared  # one stored object, never a copy
    assert rest[1] == 2
    assert type(subclass) is DictSubclass and subclass["p"] == placeholder("a")
    assert plain == (1, "s", None)


@pytest.mark.parametrize(
    "inputs, text",
    [
        (None, "missing dependency data for key: gone"),
        ({"other": obj(1)}, "missing dependency data for key: gone"),
        ({"gone": ("bytes", b"raw")}, "expected a Python value for dependency, got raw bytes for key: gone"),
    ],
)
def test_unresolved_placeholder_never_reaches_the_function(inputs, text):
    outcome = run_one(spec(identity, [placeholder("gone")]), inputs)
    assert failure_text(outcome) == text


def test_placeholder_key_must_be_text():
    outcome = run_one(spec(identity, types.SimpleNamespace(__zelkor_future_key__=7)), {"x": obj(1)})
    assert failure_text(outcome) == "failed to get future key: 'int' object cannot be converted to 'str'"


class AnswersEverything:
    def __getattr__(self, name):
        return 42

    def __eq__(self, other):
        return type(other) is AnswersEverything


def test_only_placeholder_objects_are_asked_for_a_key():
    value = (AnswersEverything(), types.SimpleNamespace(other=1))
    outcome = run_one(spec(identity, *value), {"x": obj(1)})
    assert outcome["value"] == ("object", value)


def test_array_dependencies_are_rebuilt_over_their_bytes():
    data = np.arange(6, dtype="<i4")
    inputs = {"arr": ("array", (data.tobytes(), "<i4", [2, 3], 4)),
              "short": ("array", (data.tobytes()[:4], "<i4", [2, 3], 4))}
    outcome = run_one(spec(identity, placeholder("arr"), placeholder("arr")), inputs)
    first, second = outcome["value"][1]
    np.testing.assert_array_equal(first, data.reshape(2, 3))
    assert first is not second and not first.flags.writeable
    outcome = run_one(spec(identity, placeholder("short")), inputs)
    assert failure_text(outcome).startswith("failed to rebuild array dep: ValueError: array data holds 4 bytes")


def deep_arguments(depth):
    # Nested lists written as pickle opcodes: the pickler itself could not nest this deep.
    return b"\x80\x02" + b"]" * depth + b"a" * (depth - 1) + b"\x85."


def test_deep_nesting_is_an_error_not_a_stack_overflow():
    for inputs in (None, {"x": obj(1)}):
        outcome = run_one(raw_spec(pickle.dumps(len), deep_arguments(200_000)), inputs)
        error = error_of(outcome)
        assert type(error) is RecursionError
        assert error.args == ("task arguments nest deeper than 1000 containers",)
    # Just within the bound: 998 lists inside the argument tuple.
    nested = placeholder("x")
    for _ in range(998):
        nested = [nested]
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10_000)  # for pickling it here
    try:
        outcome = run_one(spec(identity, nested), {"x": obj("bottom")})
    finally:
        sys.setrecursionlimit(limit)
    value = outcome["value"][1][0]
    for _ in range(998):
        value = value[0]
    assert value == "bottom"


def raise_value_error():
    raise ValueError("bad input", 3)


def test_task_exception_comes_back_with_its_traceback():
    before = probe.counters()["exec_call"][0]
    outcome = run_one(spec(raise_value_error))
    error = error_of(outcome)
    assert type(error) is ValueError and error.args == ("bad input", 3)
    lines = outcome["traceback"].rstrip("\n").splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-1] == "ValueError: ('bad input', 3)"
    assert "raise_value_error" in outcome["traceback"]
    assert probe.counters()["exec_call"][0] == before


SHARED_ERROR = LookupError("shared")
SHARED_ERROR.add_note("its own")


def raise_shared_error():
    raise SHARED_ERROR


def test_the_worker_traceback_note_leaves_the_raised_exception_as_it_was():
    for _ in range(2):
        error = error_of(run_one(spec(raise_shared_error)))
        assert error.__notes__[0] == "its own" and len(error.__notes__) == 2
        assert error.__notes__[1].startswith("Traceback on the worker:\nTraceback (most recent call last):\n")
        assert "raise_shared_error" in error.__notes__[1]
    assert SHARED_ERROR.__notes__ == ["its own"]
    outcome = run_one(spec(raise_value_error))
    assert "Traceback on the worker" not in outcome["traceback"]


class Unpicklable(Exception):
    def __reduce__(self):
        raise TypeError("no pickling")


def raise_unpicklable():
    raise Unpicklable("local")


def test_exception_that_cannot_be_pickled_travels_as_text():
    outcome = run_one(spec(raise_unpicklable))
    assert outcome["exception"] == b"test_execution.Unpicklable: local" or \
        outcome["exception"].endswith(b"Unpicklable: local")
    error = error_of(outcome)
    assert type(error) is RuntimeError and error.args[0].endswith("Unpicklable: local")


def test_function_pickle_that_is_not_callable():
    outcome = run_one(raw_spec(pickle.dumps(5), pickle.dumps(())))
    error = error_of(outcome)
    assert type(error) is TypeError and "'int' object is not callable" in str(error)


def return_value(value):
    return value


class ArraySubclass(np.ndarray):
    pass


@pytest.mark.parametrize(
    "function, args",
    [
        # Made on the worker: a pickled big-endian array comes back native.
        pytest.param(np.ndarray.astype, (np.arange(10.0), ">f8"), id="big-endian"),
        pytest.param(return_value, (np.array(["ab", "c"]),), id="strings"),
        pytest.param(return_value, (np.arange(4.0).view(ArraySubclass),), id="subclass"),
        pytest.param(return_value, (np.array([1, "x"], dtype=object),), id="objects"),
        pytest.param(return_value, ({"a": list(range(100))},), id="dict"),
        pytest.param(return_value, (None,), id="none"),
        pytest.param(return_value, (True,), id="bool"),
        pytest.param(return_value, (2**100,), id="int"),
        pytest.param(return_value, (-1.5,), id="float"),
    ],
)
def test_other_results_stay_python_objects_sized_by_dask(function, args):
    outcome = run_one(spec(function, *args))
    kind, result = outcome["value"]
    assert kind == "object" and "array" not in outcome
    if function is np.ndarray.astype:
        assert result.dtype.str == ">f8"
    assert outcome["nbytes"] == dask.sizeof.sizeof(result)
    header, buffers = outcome["wire"]
    assert probe.deserialize(header, buffers)[0] == "object"


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: np.arange(12.0).reshape(3, 4), id="c-order"),
        pytest.param(lambda: np.arange(24, dtype="<i4").reshape(4, 6)[::2, ::-3], id="strided"),
        pytest.param(lambda: np.asfortranarray(np.arange(6, dtype="u2").reshape(2, 3)), id="fortran"),
        pytest.param(lambda: np.array(3.5, dtype="<f4"), id="0-d"),
        pytest.param(lambda: np.zeros((0, 5), dtype="c16"), id="empty"),
        pytest.param(lambda: np.array([True, False]), id="bool"),
        pytest.param(lambda: np.array(["2024-01-01"], dtype="M8[ns]"), id="datetime"),
    ],
)
def test_numeric_array_results_are_kept_without_a_copy(make):
    expected = make()
    outcome = run_one(spec(return_value, expected))
    kind, (result,) = outcome["value"]
    assert kind == "array" and type(result) is np.ndarray
    np.testing.assert_array_equal(result, expected)
    meta = outcome["array"]
    # The value refers to the very array the task returned.
    assert meta["borrowed"] and meta["address"] == result.__array_interface__["data"][0]
    assert (meta["dtype"], meta["itemsize"]) == (result.dtype.str, result.dtype.itemsize)
    assert (meta["shape"], meta["strides"]) == (list(result.shape), list(result.strides))
    assert outcome["nbytes"] == result.dtype.itemsize * int(np.prod(result.shape))
    header, buffers = outcome["wire"]
    kind, (received,) = probe.deserialize(header, buffers)
    assert kind == "array" and received.dtype == result.dtype
    np.testing.assert_array_equal(received, expected)




def test_stamps_thread_and_spans():
    probe.disable_tracing()
    probe.enable_tracing(1000)
    probe.get_spans()
    try:
        first, second = run((spec(return_value, 1), None), (spec(return_value, 2), None))
        spans = probe.get_spans()
    finally:
        probe.disable_tracing()
    for outcome in (first, second):
        (deserialize, d_start, d_stop), (compute, c_start, c_stop) = outcome["startstops"]
        assert (deserialize, compute) == ("Deserialize", "Compute")
        assert d_start <= d_stop <= c_start <= c_stop
    assert first["thread_id"] == second["thread_id"] != 0
    names = [(s["name"], s["keys"], s["trace_id"], s["parent_span_id"]) for s in spans]
    for key in ("t0", "t1"):
        for name in ("worker.exec.gil", "worker.exec.deserialize", "worker.exec.call"):
            assert (name, [key], 11, 22) in names


def test_threads_have_distinct_hashes():
    payload_helpers.BARRIER = threading.Barrier(2)
    task = (spec(payload_helpers.meet_at_barrier), None)
    outcomes = run(task, task, nthreads=2)
    assert [o["value"] for o in outcomes] == [("object", 1)] * 2
    assert outcomes[0]["thread_id"] != outcomes[1]["thread_id"]


def test_thread_hash_is_siphash_1_3_with_zero_keys():
    # Python hashes bytes with the same function; with PYTHONHASHSEED=0 its keys are zero.
    data = b"\x01\x00\x00\x00\x00\x00\x00\x00"
    code = "import sys; print(hash(%r))" % data
    out = subprocess.run([sys.executable, "-c", code], env={"PYTHONHASHSEED": "0"}, capture_output=True, check=True)
    expected = int(out.stdout) % (1 << 64)
    assert probe.siphash(data)[0] == expected
    assert probe.siphash(b"")[0] != probe.siphash(b"\x00")[0]


def test_payloads_are_unpickled_one_at_a_time():
    # Unpickling may import; first imports of one package on several threads
    # at once see it half initialised.
    payload_helpers.UNPICKLING.update(now=0, most=0)
    tasks = [(spec(payload_helpers.double, payload_helpers.SlowToUnpickle(i)), None) for i in range(4)]
    outcomes = run(*tasks, nthreads=4)
    # Outcomes come in the order the threads finish.
    assert sorted(o["value"] for o in outcomes) == [("object", 2 * i) for i in range(4)]
    assert payload_helpers.UNPICKLING == {"now": 0, "most": 1}


def unpickle_counts(*tags):
    return [payload_helpers.UNPICKLED.get(tag, 0) for tag in tags]


def counted_spec(tag, padding=0):
    return raw_spec(pickle.dumps(CountedFunction(tag, padding)), pickle.dumps(()))


def test_functions_are_unpickled_once_per_thread_unless_large():
    small, large = counted_spec("small"), counted_spec("large", padding=70_000)
    assert len(large) > 65536 + 4
    outcomes = run(*[(small, None), (large, None)] * 3)
    assert [o["value"] for o in outcomes] == [("object", "small"), ("object", "large")] * 3
    assert unpickle_counts("small", "large") == [1, 3]


def test_the_257th_function_empties_the_thread_cache():
    tags = ["f%d" % i for i in range(257)]
    specs = [counted_spec(tag) for tag in tags]
    # 256 distinct functions fit: the first is still cached at the end.
    run(*[(s, None) for s in specs[:256]], (specs[0], None))
    assert unpickle_counts("f0", "f255") == [1, 1]
    payload_helpers.UNPICKLED.clear()
    run(*[(s, None) for s in specs], (specs[0], None), (specs[256], None))
    assert unpickle_counts("f0", "f1", "f256") == [2, 1, 1]


def test_timings_of_a_task():
    before = probe.counters()
    run_one(spec(return_value, 1))
    after = probe.counters()
    for name in ("exec_acquire_gil", "exec_import_pickle", "exec_deserialize", "exec_deser_func",
                 "exec_deser_args", "exec_resolve_deps", "exec_call", "task_execute"):
        assert after[name][0] == before[name][0] + 1, name
