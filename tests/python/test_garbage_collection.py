"""The worker's garbage collection under memory pressure, run in this
interpreter: gc.collect() through the collector the worker is given, and the
job's log line."""

import gc
import re

import pytest

import _zelkor_probe as probe


class Node:
    def __init__(self):
        self.other = self


def make_cycles(n):
    for _ in range(n):
        Node()


def test_collector_counts_what_gc_collect_found():
    gc.collect()
    make_cycles(50)
    # Each cycle is the node and its __dict__.
    assert probe.collect_garbage() >= 50
    assert probe.collect_garbage() == 0


def test_job_logs_the_count_and_memory_figures():
    make_cycles(10)
    _, events = probe.capture_logs(lambda: probe.garbage_collection_job(2_500_000))
    assert len(events) == 1
    level, target, message = events[0]
    assert (level, target) == ("info", "memory")
    pattern = (r"python_gc_on_pressure collected=\d+ elapsed_ms=\d+\.\d managed=2\.5MB "
               r"rss=\d+\.\d->\d+\.\dMB cgroup_nonreclaim=\d+\.\d->\d+\.\dMB cgroup_current=\d+\.\d->\d+\.\dMB "
               r"arena_free=\d+\.\d->\d+\.\dMB arena=\d+\.\d->\d+\.\dMB mmap=\d+\.\d->\d+\.\dMB")
    assert re.fullmatch(pattern, message), message


@pytest.mark.parametrize(
    "replacement, text",
    [
        (lambda: (_ for _ in ()).throw(RuntimeError("boom")), "RuntimeError: boom"),
        (lambda: -1, "OverflowError: "),
        (lambda: "many", "gc.collect returned a non-integer"),
    ],
)
def test_a_failing_collection_is_a_warning(monkeypatch, replacement, text):
    monkeypatch.setattr(gc, "collect", replacement)
    _, events = probe.capture_logs(lambda: probe.garbage_collection_job(0))
    assert len(events) == 1
    level, target, message = events[0]
    assert (level, target) == ("warn", "memory")
    assert message.startswith("python_gc_on_pressure failed: " + text), message
