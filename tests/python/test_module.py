import importlib
import inspect
import os
import subprocess
import sys

import pytest

import zelkor


def test_import_twice_gives_the_same_module():
    ext = zelkor._zelkor
    error = zelkor.CancelledError
    del sys.modules["zelkor._zelkor"]
    again = importlib.import_module("zelkor._zelkor")
    assert again is ext
    assert again.CancelledError is error
    assert importlib.reload(ext) is ext
    assert importlib.reload(zelkor) is zelkor
    assert zelkor.CancelledError is error


def test_attributes():
    assert zelkor.DEBUG_MODE is False
    assert zelkor.INNER_MTLS_SNI == "zelkor-ws-mtls"


def test_cancelled_error():
    error = zelkor.CancelledError
    assert repr(error) == "<class 'zelkor.CancelledError'>"
    assert error.__bases__ == (Exception,)
    assert error.__doc__ is None
    with pytest.raises(zelkor.CancelledError):
        raise error("restarted")


SIGNATURES = {
    "get_metrics": "()",
    "reset_metrics": "()",
    "print_metrics": "()",
    "enable_tracing": "(capacity=1000000)",
    "disable_tracing": "()",
    "get_spans": "()",
    "get_trace_report": "()",
    "record_span": "(name, start_ns, end_ns, trace_id=0, parent_span_id=0, count=None, keys=None)",
    "now_ns": "()",
    "new_trace_id": "()",
    "new_span_id": "()",
    "record_event": "(kind, key=None, metadata=None)",
    "enable_validation": "(enabled)",
    "generate_tls_material": "(subject_alt_names)",
    "dask_order": "(keys, dep_ends, dep_targets, is_task, external_keys)",
    "funcname": "(func)",
    "_gather_futures_scanned": "()",
    "wait": "(futures, timeout=None)",
    "_unpickle_payload": "(data)",
}


@pytest.mark.parametrize("name,signature", SIGNATURES.items())
def test_signatures(name, signature):
    function = getattr(zelkor, name)
    assert str(inspect.signature(function)) == signature
    for parameter in inspect.signature(function).parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_functions_in_registration_order():
    values = [(n, getattr(zelkor, n)) for n in zelkor._zelkor.__all__]
    names = [n for n, value in values if callable(value) and not isinstance(value, type)]
    assert names == list(SIGNATURES)


def test_attributes_before_the_functions_in_registration_order():
    assert zelkor._zelkor.__all__[:7] == [
        "DEBUG_MODE",
        "INNER_MTLS_SNI",
        "Scheduler",
        "Worker",
        "Client",
        "Future",
        "CancelledError",
    ]


def test_validation_switch():
    zelkor.enable_validation(True)
    zelkor.enable_validation(enabled=False)
    with pytest.raises(TypeError, match=r"^argument 'enabled': 'int' object cannot be converted to 'bool'$"):
        zelkor.enable_validation(1)


# (call, exception, text): binding and conversion failures through the shared parser.
BAD_CALLS = [
    (lambda: zelkor.enable_validation(), TypeError,
     "enable_validation() missing required argument 'enabled' (pos 1)"),
    (lambda: zelkor.enable_validation(True, False), TypeError,
     "enable_validation() takes 1 positional argument but 2 were given"),
    (lambda: zelkor.enable_validation(True, enabled=True), TypeError,
     "enable_validation() got multiple values for argument 'enabled'"),
    (lambda: zelkor.enable_validation(on=True), TypeError,
     "enable_validation() got an unexpected keyword argument 'on'"),
    (lambda: zelkor.enable_tracing("10"), TypeError,
     "argument 'capacity': 'str' object cannot be interpreted as an integer"),
    (lambda: zelkor.enable_tracing(1.5), TypeError,
     "argument 'capacity': 'float' object cannot be interpreted as an integer"),
    (lambda: zelkor.enable_tracing(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: zelkor.enable_tracing(2**64), OverflowError, "int too big to convert"),
    (lambda: zelkor.record_span(b"x", 0, 1), TypeError,
     "argument 'name': 'bytes' object cannot be converted to 'str'"),
    (lambda: zelkor.record_span("x", 0, 1, keys="abc"), TypeError,
     "argument 'keys': a str cannot be extracted as a sequence"),
    (lambda: zelkor.record_span("x", 0, 1, keys=5), TypeError,
     "argument 'keys': 'int' object cannot be converted to 'Sequence'"),
    (lambda: zelkor.record_span("x", 0, 1, keys=["a", 1]), TypeError,
     "argument 'keys': 'int' object cannot be converted to 'str'"),
    (lambda: zelkor.record_span("x", 0, 1, count=-2), OverflowError, "can't convert negative int to unsigned"),
    (lambda: zelkor.record_span("x", 1, 2, 3, 4, 5, ["k"], 7), TypeError,
     "record_span() takes from 3 to 7 positional arguments but 8 were given"),
    (lambda: zelkor.dask_order("ab", [], [], [], []), TypeError,
     "argument 'keys': a str cannot be extracted as a sequence"),
    (lambda: zelkor.dask_order(["a"], [], [], [1], []), TypeError,
     "argument 'is_task': 'int' object cannot be converted to 'bool'"),
    (lambda: zelkor.get_spans(1), TypeError, "get_spans() takes 0 positional arguments but 1 was given"),
]


@pytest.mark.parametrize("call,exception,text", BAD_CALLS)
def test_bad_calls(call, exception, text):
    with pytest.raises(exception) as info:
        call()
    assert str(info.value) == text


def test_type_names_are_qualified():
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError, match=r"'test_type_names_are_qualified.<locals>.Outer.Inner' object cannot"):
        zelkor.enable_validation(Outer.Inner())


def run_logging(env_overrides, code="import zelkor"):
    env = {k: v for k, v in os.environ.items() if k not in ("ZELKOR_LOG", "NO_COLOR")}
    env.update(env_overrides)
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stderr.decode()


def test_log_output_only_with_filter_variable():
    assert run_logging({}) == ""
    assert "log output on standard error installed" in run_logging({"ZELKOR_LOG": "debug"})
    assert run_logging({"ZELKOR_LOG": "zelkor::python=warn"}) == ""
    # A second import does not set the output up again.
    again = "import sys, importlib, zelkor; del sys.modules['zelkor._zelkor']; importlib.import_module('zelkor._zelkor')"
    assert run_logging({"ZELKOR_LOG": "debug"}, again).count("installed") == 1


@pytest.mark.parametrize("no_color,coloured", [("1", False), ("", True), (None, True)])
def test_log_colours(no_color, coloured):
    env = {"ZELKOR_LOG": "debug"}
    if no_color is not None:
        env["NO_COLOR"] = no_color
    out = run_logging(env)
    assert "log output on standard error installed" in out
    assert ("\x1b[" in out) == coloured
