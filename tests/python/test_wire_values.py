import pickle
import struct
import threading

import numpy as np
import pytest

import _zelkor_probe as probe


def array_header(itemsize, dtype, shape):
    text = dtype.encode()
    return (b"ZLKRNPY1" + struct.pack("<IH", itemsize, len(text)) + text + struct.pack("<H", len(shape))
            + b"".join(struct.pack("<Q", n) for n in shape))


def base_chain(array):
    chain = []
    while array is not None:
        chain.append(array)
        array = getattr(array, "base", None)
    return chain


# None, True, False, integers of the 1-, 2- and 4-byte forms and floats are
# written without the pickler, the rest with it; both write the same bytes.
@pytest.mark.parametrize("value", [[1, 2.5, -3], None, True, False, 0, 255, 256, 65535, 65536, -1, 2**31 - 1,
                                   -(2**31), 2**31, -(2**31) - 1, 2**60, -(2**62), 2**100, 1.5, -0.0, float("inf"),
                                   5e-324, []])
def test_plain_object_is_an_in_band_protocol_5_pickle(value):
    out = probe.serialize(value)
    assert out["header"] == pickle.dumps(value, protocol=5)
    assert (out["buffers"], out["zero_copy"], out["itemsizes"]) == ([], [], [])
    kind, loaded = probe.deserialize(out["header"])
    assert kind == "object" and loaded == value and type(loaded) is type(value)


def test_arrays_travel_out_of_band_without_a_copy():
    value = {
        "f8": np.arange(12.0).reshape(3, 4),
        "i4": np.arange(5, dtype="<i4"),
        "s300": np.array([b"a" * 300, b"b"], dtype="S300"),
        "meta": {"n": 1},
    }
    out = probe.serialize(value)
    assert out["buffers"] == []
    assert out["itemsizes"] == [8, 4, 255]  # in the order the pickler met them; 300 is clamped
    addresses = [address for _, address, _ in out["zero_copy"]]
    assert addresses == [a.__array_interface__["data"][0] for a in (value["f8"], value["i4"], value["s300"])]
    assert [length for _, _, length in out["zero_copy"]] == [96, 20, 600]

    for zero_copy in (False, True):
        buffers = [owner if zero_copy else bytes(owner) for owner, _, _ in out["zero_copy"]]
        kind, loaded = probe.deserialize(out["header"], buffers, zero_copy=zero_copy)
        assert kind == "object" and loaded["meta"] == {"n": 1}
        for name in ("f8", "i4", "s300"):
            np.testing.assert_array_equal(loaded[name], value[name])


def test_received_buffers_are_shared_read_only_and_borrowed_ones_copied():
    source = np.arange(4.0)
    out = probe.serialize({"a": source})
    owner = out["zero_copy"][0][0]

    _, received = probe.deserialize(out["header"], [bytes(owner)])
    assert not received["a"].flags.writeable
    assert any(type(b).__name__ == "WireBytes" for b in base_chain(received["a"]))

    # Memory still owned by its producer: the result does not alias it.
    _, local = probe.deserialize(out["header"], [owner], zero_copy=True)
    source[0] = 99.0
    assert local["a"][0] == 0.0


def test_serialized_value_keeps_its_buffers_alive():
    out = probe.serialize({"a": np.full(1000, 7.0)})
    owner = out.pop("zero_copy")[0][0]
    assert np.frombuffer(owner, dtype="<f8").sum() == 7000.0


@pytest.mark.parametrize("size, reported", [(2_000_000, True), (1_000_000, False)])
def test_timing_event_only_for_large_out_of_band_values(size, reported):
    value = {"a": np.zeros(size, dtype=np.uint8)}
    _, events = probe.capture_logs(lambda: probe.serialize(value))
    timing = [e for e in events if e[1] == "zelkor::execution" and e[2].startswith("serialize: gil=")]
    assert len(timing) == (1 if reported else 0)
    if reported:
        assert timing[0][0] == "debug" and timing[0][2].endswith("ms (2MB)")


class NonContiguousBuffer:
    def __init__(self):
        self.view = memoryview(bytearray(b"abcdefgh"))[::2]

    def __reduce_ex__(self, protocol):
        return bytearray, (pickle.PickleBuffer(self.view),)


@pytest.mark.parametrize(
    "value, text",
    [
        (threading.Lock(), "cannot pickle value: TypeError: cannot pickle '_thread.lock' object"),
        (NonContiguousBuffer(), "cannot pickle value: "),
    ],
)
def test_value_that_cannot_be_pickled_is_an_error_never_an_empty_header(value, text):
    with pytest.raises(ValueError, match="^" + text):
        probe.serialize(value)


def test_raw_bytes_and_owned_arrays():
    assert probe.serialize(b"\x00raw\xff", kind="bytes")["header"] == b"\x00raw\xff"
    data = np.arange(6, dtype="<i4").tobytes()
    out = probe.serialize((data, "<i4", [2, 3], 4), kind="array")
    # Owned array data is lent as it is, not copied.
    assert out["header"] == array_header(4, "<i4", [2, 3]) and out["buffers"] == [] and out["lent"] == [data]


def test_received_array_is_rebuilt_read_only_over_the_received_bytes():
    data = np.arange(6, dtype="<i4").tobytes()
    kind, (first, second) = probe.deserialize(array_header(4, "<i4", [2, 3]), [data], rebuilds=2)
    assert kind == "array"
    for array in (first, second):
        assert array.dtype == np.dtype("<i4") and array.shape == (2, 3)
        np.testing.assert_array_equal(array, np.arange(6).reshape(2, 3))
        with pytest.raises(ValueError):
            array[0, 0] = 5
    assert first is not second
    assert first.__array_interface__["data"][0] == second.__array_interface__["data"][0]
    wire_bytes = [next(b for b in base_chain(a) if type(b).__name__ == "WireBytes") for a in (first, second)]
    assert wire_bytes[0] is not wire_bytes[1]
    with pytest.raises(TypeError, match="No constructor defined for WireBytes"):
        type(wire_bytes[0])()
    view = memoryview(wire_bytes[0])
    assert view.readonly and view.tobytes() == data
    with pytest.raises(TypeError):
        view[0:1] = b"x"


@pytest.mark.parametrize(
    "header, buffers, error",
    [
        (array_header(4, "<i4", [2, 3]), [b"\x00" * 20], "needs 24"),  # short data
        (array_header(8, "<f8", [2**40, 2**40]), [b""], "overflows"),
        (array_header(4, "no-such-dtype", [1]), [b"\x00" * 4], "data type"),
    ],
)
def test_unusable_received_arrays_fail_when_rebuilt(header, buffers, error):
    with pytest.raises((ValueError, TypeError), match=error):
        probe.deserialize(header, buffers)


def test_unreadable_pickle_becomes_raw_bytes_with_one_error_event():
    header = bytes(range(7, 207))
    (kind, value), events = probe.capture_logs(lambda: probe.deserialize(header, [b"x", b"y"]))
    assert (kind, value) == ("bytes", header)
    errors = [e for e in events if e[0] == "error"]
    assert len(errors) == 1 and errors[0][1] == "zelkor::execution"
    message = errors[0][2]
    assert message.startswith("deserialize failed (header=200B, buffers=2): ")
    shown = message.split(". Header bytes: ")[1]
    assert shown == "[" + ", ".join(str(b) for b in header[:50]) + "]"
