"""Client telemetry: the events queue and one flush, through the probe's own
copy of the layers (its own slot, queue and span ring); then the forwarder
of the module's clients against a scheduler in this process, which records
every forwarded "client." span again under a new id."""

import gc
import time

import pytest

import _zelkor_probe as probe
import zelkor
from role_helpers import DEADLINE, free_port, wait_until


@pytest.fixture
def slot():
    """The probe's telemetry slot taken, its queue and span ring emptied."""
    probe.disable_tracing()
    probe.enable_tracing(10000)
    probe.get_spans()
    assert probe.telemetry_slot(True)
    while probe.telemetry_flush("client-0") is not None:
        pass
    yield
    probe.telemetry_slot(False)
    probe.disable_tracing()
    probe.get_spans()


def test_events_wait_for_a_client_and_keep_their_fields(slot):
    probe.telemetry_slot(False)
    probe.record_event("dropped")
    probe.telemetry_slot(True)
    probe.record_event("client_phase_start", None, [("phase", "compute"), ("trace_id", "4")])
    probe.record_event(kind="released", key="x-1")
    probe.record_event("custom", "k", ())
    sent = probe.telemetry_flush("client-7")
    assert sent == {"client": "client-7", "spans": [], "events": [
        ("client_phase_start", None, [("phase", "compute"), ("trace_id", "4")]),
        ("released", "x-1", []),
        ("custom", "k", []),
    ], "metrics": 0}
    assert probe.telemetry_flush("client-7") is None


def test_a_burst_goes_out_200_events_a_flush_and_the_queue_holds_800(slot):
    for i in range(801):
        probe.record_event("e", str(i))
    flushes = []
    while (sent := probe.telemetry_flush("client-0")) is not None:
        flushes.append([key for _, key, _ in sent["events"]])
    assert [len(f) for f in flushes] == [200] * 4
    assert sum(flushes, []) == [str(i) for i in range(800)]
    # Room again once a flush took some.
    probe.record_event("after")
    assert probe.telemetry_flush("client-0")["events"] == [("after", None, [])]


def test_only_the_newest_200_client_spans_go_out_once_each(slot):
    for i in range(250):
        probe.record_span("client.gather", 1000 + i, 2000 + i, trace_id=i + 1)
        probe.record_span("scheduler.metrics", i, i + 1)
        probe.record_span("worker.exec.call", i, i + 1)
    sent = probe.telemetry_flush("client-0")
    assert {s["name"] for s in sent["spans"]} == {"client.gather"}
    assert [s["trace_id"] for s in sent["spans"]] == list(range(51, 251))
    assert sent["events"] == [] and sent["metrics"] == 0
    # The 50 older ones are passed over for good.
    assert probe.telemetry_flush("client-0") is None


def test_a_forwarded_span_recorded_again_under_a_new_id_is_not_sent_back(slot):
    # What a scheduler in this process does with each forwarded span.
    probe.record_span("client.submit.send", 10, 20, trace_id=3, parent_span_id=2)
    (original,) = probe.telemetry_flush("client-0")["spans"]
    probe.record_span("client.submit.send", 10, 20, trace_id=3, parent_span_id=2)
    assert probe.telemetry_flush("client-0") is None
    # A second such span is no copy: one copy per forwarded span.
    probe.record_span("client.submit.send", 10, 20, trace_id=3, parent_span_id=2)
    (again,) = probe.telemetry_flush("client-0")["spans"]
    assert again["span_id"] > original["span_id"]
    # Differing in any part of its print, a span is sent.
    probe.record_span("client.submit.send", 10, 21, trace_id=3, parent_span_id=2)
    assert len(probe.telemetry_flush("client-0")["spans"]) == 1


def test_metrics_points_alone_make_a_message(slot):
    sent = probe.telemetry_flush("client-3", samples=2)
    assert sent == {"client": "client-3", "spans": [], "events": [], "metrics": 2}


@pytest.mark.parametrize("call, error, text", [
    (lambda: zelkor.record_event(1), TypeError, "argument 'kind': 'int' object cannot be converted to 'str'"),
    (lambda: zelkor.record_event("k", 2), TypeError, "argument 'key': 'int' object cannot be converted to 'str'"),
    (lambda: zelkor.record_event("k", metadata="ab"), TypeError,
     "argument 'metadata': a str cannot be extracted as a sequence"),
    (lambda: zelkor.record_event("k", metadata=5), TypeError,
     "argument 'metadata': 'int' object cannot be converted to 'Sequence'"),
    (lambda: zelkor.record_event("k", metadata=[["a", "b"]]), TypeError,
     "argument 'metadata': 'list' object cannot be converted to 'tuple'"),
    (lambda: zelkor.record_event("k", metadata=[("a", 1)]), TypeError,
     "argument 'metadata': 'int' object cannot be converted to 'str'"),
    (lambda: zelkor.record_event("k", metadata=[("a",)]), ValueError,
     "expected tuple of length 2, but got tuple of length 1"),
])
def test_record_event_refuses_malformed_arguments(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == text


# ---- the module's clients ----

FLUSHES = 0.5  # five flush periods


def forwarded(trace_id, start):
    """Records a "client." span and reports whether the scheduler recorded
    a copy of it, which only a running forwarder makes happen."""
    zelkor.record_span("client.gather", start, start + 1, trace_id=trace_id)
    time.sleep(0.05)
    mine = [s for s in zelkor.get_spans() if s["trace_id"] == trace_id and s["start_ns"] == start]
    return len(mine) > 1


def some_client_forwards(trace_id):
    end = time.monotonic() + DEADLINE
    start = 1
    while not forwarded(trace_id, start):
        assert time.monotonic() < end, "no forwarded span came back"
        start += 10
    return True


def no_client_forwards(trace_id):
    zelkor.record_span("client.gather", 5, 6, trace_id=trace_id)
    time.sleep(FLUSHES)
    return [s["start_ns"] for s in zelkor.get_spans() if s["trace_id"] == trace_id] == [5]


@pytest.mark.parametrize("let_go", ["close", "drop"])
def test_the_slot_passes_to_a_client_made_after_its_owner_goes(tracing, scheduler, let_go):
    trace = zelkor.new_trace_id()
    owner = zelkor.Client(scheduler)
    other = zelkor.Client(scheduler)
    assert some_client_forwards(trace)
    if let_go == "close":
        owner.close()
    else:
        del owner
        gc.collect()
        # Its thread ends by itself, after a last flush, and then hangs up.
        wait_until(lambda: "Clients: 1 " in other.dump_state())
    # The client that was made while the slot was taken never runs a forwarder.
    assert no_client_forwards(trace)
    later = zelkor.Client(scheduler)
    assert some_client_forwards(trace)
    later.close()
    other.close()
    assert no_client_forwards(trace)


def test_a_forwarded_span_comes_back_once_from_a_scheduler_in_the_process(tracing, scheduler):
    trace = zelkor.new_trace_id()
    with zelkor.Client(scheduler):
        some_client_forwards(trace)
        zelkor.record_span("client.gather", 7, 8, trace_id=trace)
        time.sleep(FLUSHES)
    copies = [s for s in zelkor.get_spans() if s["trace_id"] == trace and s["start_ns"] == 7]
    assert len(copies) in (1, 2) and len({s["span_id"] for s in copies}) == len(copies)


def test_a_failed_construction_leaves_the_slot_free(tracing, scheduler):
    with pytest.raises(ValueError):
        zelkor.Client(scheduler, connect_timeout=-1.0)
    with pytest.raises(ConnectionError):
        zelkor.Client("127.0.0.1:%d" % free_port(), connect_timeout=DEADLINE)
    with zelkor.Client(scheduler):
        assert some_client_forwards(zelkor.new_trace_id())
