import pickle
import struct
import types

import numpy as np
import pytest

import _zelkor_probe as probe


@pytest.mark.parametrize(
    "spec, expected",
    [
        (b"", "run_spec too short"),
        (b"\x05\x00\x00", "run_spec too short"),
        (b"\x0a\x00\x00\x00", "run_spec truncated"),
        (b"\x03\x00\x00\x00ab", "run_spec truncated"),
        (b"\xff\xff\xff\xff" + b"x" * 64, "run_spec truncated"),
        (b"\x00\x00\x00\x00", (b"", b"")),
        (b"\x02\x00\x00\x00ab", (b"ab", b"")),
        (b"\x02\x00\x00\x00abcd", (b"ab", b"cd")),
    ],
)
def test_split_run_spec(spec, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=f"^{expected}$"):
            probe.split_run_spec(spec)
    else:
        assert probe.split_run_spec(spec) == expected


def test_encode_run_spec_layout():
    assert probe.encode_run_spec(b"abcde", b"xyz") == b"\x05\x00\x00\x00abcdexyz"
    assert probe.encode_run_spec(b"", b"") == b"\x00\x00\x00\x00"
    function = bytes(range(256)) * 300  # the length needs all four bytes' worth of shifting
    spec = probe.encode_run_spec(function, b"args")
    assert spec[:4] == struct.pack("<I", len(function))
    assert probe.split_run_spec(spec) == (function, b"args")


def test_function_pickle_too_large_for_the_length_field():
    # Untouched zero pages: the size is refused before any byte is read.
    huge = np.zeros(1 << 32, dtype=np.uint8)
    with pytest.raises(OverflowError, match="does not fit the run_spec's 32-bit length field"):
        probe.encode_run_spec(huge, b"")


def add(a, b):
    return a + b


def test_run_spec_as_a_submission_builds_it():
    # The argument part is exactly the default-protocol pickle of the tuple,
    # placeholders included, and reads back into the call.
    class Future:
        def __init__(self, key):
            self.key = key

    args, keys = probe.extract_futures((Future("x-1"), [2, Future("y-2")]), Future)
    function = probe.get_or_serialize_func(add)
    arguments = probe.dumps_value(args)
    spec = probe.encode_run_spec(function, arguments)

    expected_args = (types.SimpleNamespace(__zelkor_future_key__="x-1"),
                     [2, types.SimpleNamespace(__zelkor_future_key__="y-2")])
    assert keys == ["x-1", "y-2"]
    assert function == pickle.dumps(add)
    assert arguments == pickle.dumps(expected_args)
    assert spec == struct.pack("<I", len(function)) + function + arguments
    f, a = probe.split_run_spec(spec)
    assert pickle.loads(f) is add
    assert pickle.loads(a) == expected_args
