import threading

import pytest

import zelkor

SPAN_KEYS = ["trace_id", "span_id", "parent_span_id", "name", "start_ns", "end_ns", "duration_ns", "count",
             "keys", "metadata"]


def test_record_and_drain(tracing):
    zelkor.record_span("client.submit.send", 100, 350, trace_id=7, parent_span_id=3, count=2, keys=["a", "b"])
    zelkor.record_span(name="custom step", start_ns=500, end_ns=400)
    spans = zelkor.get_spans()
    assert [list(s) for s in spans] == [SPAN_KEYS, SPAN_KEYS]
    first, second = spans
    assert first["name"] == "client.submit.send"
    assert (first["trace_id"], first["parent_span_id"], first["count"]) == (7, 3, 2)
    assert (first["start_ns"], first["end_ns"], first["duration_ns"]) == (100, 350, 250)
    assert first["keys"] == ["a", "b"] and first["metadata"] == []
    # An end before the start is kept, with no duration.
    assert second["name"] == "custom step"
    assert (second["duration_ns"], second["count"], second["keys"], second["trace_id"]) == (0, None, [], 0)
    assert second["span_id"] > first["span_id"]
    assert zelkor.get_spans() == []


def test_span_ids_increase_and_record_span_takes_one(tracing):
    a = zelkor.new_span_id()
    b = zelkor.new_span_id()
    zelkor.record_span("x", 0, 1)
    c = zelkor.new_span_id()
    assert a < b < c and c >= b + 2
    assert zelkor.get_spans()[0]["span_id"] == b + 1
    assert zelkor.new_trace_id() < zelkor.new_trace_id()


def test_nothing_recorded_while_off(tracing):
    zelkor.disable_tracing()
    before = zelkor.new_span_id()
    zelkor.record_span("x", 0, 1)
    assert zelkor.new_span_id() == before + 2  # the id is taken all the same
    assert zelkor.get_spans() == []


def test_capacity_rules(tracing):
    for i in range(5):
        zelkor.record_span("x", i, i + 1)
    # Already on: the capacity is not changed and the spans stay.
    zelkor.enable_tracing(2)
    assert len(zelkor.get_spans()) == 5

    zelkor.disable_tracing()
    zelkor.enable_tracing(10)
    for i in range(15):
        zelkor.record_span("x", i, i + 1)
    assert [s["start_ns"] for s in zelkor.get_spans()] == list(range(5, 15))

    zelkor.disable_tracing()
    zelkor.enable_tracing(0)
    zelkor.record_span("x", 1, 2)
    zelkor.record_span("x", 3, 4)
    assert [s["start_ns"] for s in zelkor.get_spans()] == [3]


def test_reenabling_empties_the_ring(tracing):
    zelkor.record_span("x", 0, 1)
    zelkor.disable_tracing()
    zelkor.enable_tracing(10)
    assert zelkor.get_spans() == []


# Background threads of the process (a scheduler an earlier test is still
# closing, say) may record spans of their own while tracing is on: the report
# is compared on the lines of the span names this test records.
OWN_SPAN_NAMES = {"worker.exec.call", "a.single", "backwards"}
EMPTY_REPORT = "No spans collected. Call enable_tracing() before running tasks."
REPORT_HEADER = "=== Trace Analysis ("


def span_rows(report):
    """The report's rows of span timings (after its four header lines), as (name, line)."""
    return [(line.split()[0], line) for line in report.splitlines()[4:] if line.strip()]


def foreign_only(report):
    return report.startswith(REPORT_HEADER) and not {name for name, _ in span_rows(report)} & OWN_SPAN_NAMES


def own_report(report):
    if not report.startswith(REPORT_HEADER):
        return report
    rows = span_rows(report)
    kept = [line for name, line in rows if name in OWN_SPAN_NAMES]
    if len(kept) == len(rows):
        return report
    return "\n".join(["=== Trace Analysis (ours) ==="] + report.splitlines()[1:4] + kept) + "\n"


def test_trace_report(tracing):
    first = zelkor.get_trace_report()
    assert first == EMPTY_REPORT or foreign_only(first)
    for start, end in [(0, 1000), (0, 3000), (0, 2000)]:
        zelkor.record_span("worker.exec.call", start, end)
    zelkor.record_span("a.single", 10, 5010)
    zelkor.record_span("backwards", 10, 5)
    report = own_report(zelkor.get_trace_report())
    assert report.split("\n", 1)[0] in ("=== Trace Analysis (5 spans) ===", "=== Trace Analysis (ours) ===")
    assert report.split("\n", 1)[1] == (
        "\n"
        "Span Timings (μs):\n"
        "                                      avg        p50        p99        max\n"
        "a.single                              5.0        5.0        5.0        5.0\n"
        "backwards                             0.0        0.0        0.0        0.0\n"
        "worker.exec.call                      2.0        2.0        3.0        3.0\n"
    )
    # The report took the spans.
    last = zelkor.get_trace_report()
    assert last == EMPTY_REPORT or foreign_only(last)


def test_now_ns_is_monotonic_once_recording(tracing):
    a = zelkor.now_ns()
    b = zelkor.now_ns()
    assert 0 < a <= b


def test_recording_from_threads(tracing):
    def record(n):
        for i in range(200):
            zelkor.record_span("python_unknown", i, i + n, keys=[f"k{n}"])

    threads = [threading.Thread(target=record, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    # Background threads of the process may record spans of their own while tracing is on.
    spans = [s for s in zelkor.get_spans() if s["name"] == "python_unknown"]
    # The recorder drops a span only when the ring's lock is busy; none is corrupted.
    assert 0 < len(spans) <= 800
    assert all(s["keys"] == [f"k{s['duration_ns']}"] for s in spans)
