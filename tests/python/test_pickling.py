import functools
import gc
import pickle
import subprocess
import sys
import threading
import types

import cloudpickle
import numpy as np
import pytest

import _zelkor_probe as probe
from payload_helpers import Scaler, double, offset_by_global


def run_in_fresh_process(function_pickle, argument):
    """Unpickles and calls a function in a process that has never seen it."""
    code = "import pickle, sys; f = pickle.loads(sys.stdin.buffer.read()); print(f(%r))" % argument
    out = subprocess.run([sys.executable, "-c", code], input=function_pickle, capture_output=True, check=True)
    return out.stdout.decode().strip()


def counts():
    c = probe.counters()
    return c["func_cache_hits"], c["func_cache_misses"]


def cache_delta(calls):
    """(hits, misses) added by calling get_or_serialize_func on each callable."""
    before = counts()
    pickles = [probe.get_or_serialize_func(c) for c in calls]
    after = counts()
    return (after[0] - before[0], after[1] - before[1]), pickles


def in_fake_module(module_name, function):
    """Makes `function` importable from a module of that name."""
    parts = module_name.split(".")
    for i in range(1, len(parts) + 1):
        sys.modules.setdefault(".".join(parts[:i]), types.ModuleType(".".join(parts[:i])))
    module = sys.modules[module_name]
    name = "probe_fn_%d" % id(function)
    setattr(module, name, function)
    function.__module__ = module_name
    function.__qualname__ = function.__name__ = name
    return function


class TestDumpsFunc:
    def test_importable_function_is_pickled_by_reference(self):
        assert probe.dumps_func(double) == pickle.dumps(double)

    @pytest.mark.parametrize("module_name", ["__main__", "probe_tool.__main__"])
    def test_main_script_functions_go_by_value(self, module_name):
        # Plain pickle accepts these by reference, which a worker could not import.
        function = in_fake_module(module_name, lambda x: x + 40)
        plain = pickle.dumps(function)
        assert b"__main__" in plain
        payload = probe.dumps_func(function)
        assert payload == cloudpickle.dumps(function)
        if module_name == "__main__":
            assert payload != plain
            assert run_in_fresh_process(payload, 2) == "42"

    def test_function_plain_pickle_refuses_goes_by_value(self):
        offset = 5
        payload = probe.dumps_func(lambda x: x + offset)
        assert run_in_fresh_process(payload, 1) == "6"

    def test_unpicklable_callable_raises(self):
        lock = threading.Lock()
        with pytest.raises(TypeError):
            probe.dumps_func(functools.partial(lambda x, y: x, lock))


class TestFunctionCache:
    def test_same_function_is_pickled_once(self):
        delta, pickles = cache_delta([double, double, double])
        assert delta[0] >= 2 and pickles[0] == pickles[1] == pickles[2]

    def test_lambdas_of_one_expression_share_an_entry(self):
        functions = [lambda x: x * 3 for _ in range(3)]
        delta, pickles = cache_delta(functions)
        assert delta == (2, 1)
        assert pickle.loads(pickles[2])(2) == 6

    # Callables that share a code object but not what a pickle is made of:
    # each must run as itself.
    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda: [(lambda n: (lambda x: x + n))(n) for n in (1, 2)], id="closures"),
            pytest.param(lambda: [lambda x, n=n: x + n for n in (1, 2)], id="defaults"),
            pytest.param(lambda: [lambda x, *, n=n: x + n for n in (1, 2)], id="kwdefaults"),
            pytest.param(lambda: [Scaler(1).scale, Scaler(2).scale], id="bound-methods"),
            pytest.param(
                lambda: [types.FunctionType(offset_by_global.__code__,
                                            {**offset_by_global.__globals__, "__name__": "other", "OFFSET": 100}),
                         offset_by_global], id="globals"),
        ],
    )
    def test_functions_sharing_code_get_their_own_pickle(self, make):
        first, second = make()
        assert first(10) != second(10)
        _, pickles = cache_delta([first, second, first, second])
        results = [pickle.loads(p)(10) for p in pickles]
        assert results == [first(10), second(10), first(10), second(10)]

    def test_changed_defaults_are_not_served_stale(self):
        def f(x, n=1):
            return x + n

        assert pickle.loads(probe.get_or_serialize_func(f))(1) == 2
        f.__defaults__ = (5,)
        assert pickle.loads(probe.get_or_serialize_func(f))(1) == 6

    def test_identity_of_a_freed_closure_is_never_reused(self):
        # A freed closure's address is soon given to the next one; an entry
        # keyed by bare addresses would hand the old function to the new.
        def factory(n):
            return lambda: n

        results = []
        for n in range(200):
            f = factory(n)
            results.append(pickle.loads(probe.get_or_serialize_func(f))())
            del f
            gc.collect()
        assert results == list(range(200))

    def test_cache_is_bounded(self):
        # Entries keep their parts alive; old ones must go.
        def factory(n):
            return lambda: n

        before = counts()
        first = factory(-1)
        probe.get_or_serialize_func(first)
        for n in range(3000):
            probe.get_or_serialize_func(factory(n))
        probe.get_or_serialize_func(first)
        after = counts()
        assert after[1] - before[1] == 3002  # the first was evicted and missed again

    def test_other_callables_are_pickled_every_time(self):
        partial = functools.partial(double, 3)
        delta, pickles = cache_delta([partial, partial, len, len])
        assert delta == (0, 4)
        assert pickle.loads(pickles[0])() == 6 and pickle.loads(pickles[2]) is len

    def test_failure_caches_nothing(self):
        lock = threading.Lock()

        def f():
            return lock

        f.__module__ = "not_importable_module"
        with pytest.raises(TypeError):
            probe.get_or_serialize_func(f)
        with pytest.raises(TypeError):
            probe.get_or_serialize_func(f)


class TestDumpsValue:
    def test_plain_values_use_plain_pickle(self):
        value = {"a": [1, 2.5, "x"], "b": (None, b"raw")}
        assert probe.dumps_value(value) == pickle.dumps(value)

    def test_cloudpickle_fallback(self):
        payload = probe.dumps_value((lambda x: x * 7,))
        assert pickle.loads(payload)[0](6) == 42

    def test_unpicklable_value_raises(self):
        with pytest.raises(TypeError, match="lock"):
            probe.dumps_value(threading.Lock())


class TestLoadsValue:
    @pytest.mark.parametrize("zero_copy", [False, True])
    def test_out_of_band_buffers(self, zero_copy):
        value = {"x": np.arange(10.0), "y": np.arange(6, dtype="<i4").reshape(2, 3), "z": [1, "a"]}
        buffers = []
        header = pickle.dumps(value, protocol=5, buffer_callback=buffers.append)
        raw = [bytes(b.raw()) for b in buffers]
        loaded = probe.loads_value(header, raw, zero_copy=zero_copy)
        assert loaded.keys() == value.keys() and loaded["z"] == value["z"]
        np.testing.assert_array_equal(loaded["x"], value["x"])
        np.testing.assert_array_equal(loaded["y"], value["y"])

    def test_in_band_pickle(self):
        assert probe.loads_value(pickle.dumps([1, 2, 3])) == [1, 2, 3]

    def test_unreadable_header_tries_every_way_then_raises(self):
        def load():
            try:
                probe.loads_value(b"garbage", [b"abc"])
            except pickle.UnpicklingError:
                return "raised"

        result, logged = probe.capture_logs(load)
        assert result == "raised"
        assert logged == [("debug", "execution",
                           "pickle.loads with buffers missed, trying fallbacks (header=7B, buffers=1)")]


class Custom(Exception):
    pass


@pytest.mark.parametrize(
    "payload, kind, args",
    [
        (cloudpickle.dumps(ValueError("bad value", 3)), ValueError, ("bad value", 3)),
        (cloudpickle.dumps(Custom("mine")), Custom, ("mine",)),
        (cloudpickle.dumps(KeyError), KeyError, ()),
        (cloudpickle.dumps(5), TypeError, ("exceptions must derive from BaseException",)),
        (b"run_spec too short", RuntimeError, ("run_spec too short",)),
        (b"broken \xff text", RuntimeError, ("broken \ufffd text",)),
        (b"", RuntimeError, ("",)),
    ],
)
def test_loads_exception(payload, kind, args):
    error = probe.loads_exception(payload)
    assert type(error) is kind and error.args == args
    with pytest.raises(kind):
        raise error
