"""The worker, span, task and transfer reports over HTTP from a running
scheduler with a real worker (the `served` fixture)."""

import json
import urllib.error
import urllib.parse
import urllib.request

import pytest


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=30) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def test_spans_come_from_the_scheduler_and_the_worker(tracing, served):
    s, c = served
    base = s.dashboard_address + "/api"
    assert c.submit(lambda x: x * 2, 21).result(timeout=30) == 42
    worker = fetch(base + "/workers")[1]["workers"][0]["address"]

    status, report = fetch(base + "/spans?limit=100000")
    assert status == 200
    assert list(report) == ["timestamp_ms", "spans", "total_in_buffer", "workers_queried", "workers_responded"]
    assert (report["workers_queried"], report["workers_responded"]) == (1, 1)
    spans = report["spans"]
    assert spans and [x["start_ns"] for x in spans] == sorted(x["start_ns"] for x in spans)
    # The worker shares the scheduler process's ring: each span is listed once.
    assert len({(x["span_id"], x["start_ns"]) for x in spans}) == len(spans)
    assert {x["worker"] for x in spans} == {"scheduler"}
    assert list(spans[0]) == ["trace_id", "span_id", "parent_span_id", "name", "start_ns", "end_ns", "duration_ns",
                              "count", "keys", "metadata", "worker"]

    only_worker = fetch(base + "/spans?worker=" + urllib.parse.quote(worker, safe=""))[1]
    assert (only_worker["workers_queried"], only_worker["workers_responded"]) == (1, 1)
    assert {x["worker"] for x in only_worker["spans"]} <= {worker}
    only_scheduler = fetch(base + "/spans?worker=scheduler&limit=3")[1]
    assert only_scheduler["workers_queried"] == 0 and len(only_scheduler["spans"]) <= 3
    assert fetch(base + "/spans?limit=0")[1]["spans"] == []
    assert fetch(base + "/spans?limit=x")[0] == 400


def test_worker_task_and_transfer_reports(served):
    s, c = served
    base = s.dashboard_address + "/api"
    held = c.submit(lambda: 5)
    assert held.result(timeout=30) == 5

    def boom():
        raise ValueError("no good")

    failed = c.submit(boom)
    with pytest.raises(ValueError):
        failed.result(timeout=30)

    workers = fetch(base + "/workers")[1]
    assert len(workers["workers"]) == 1
    row = workers["workers"][0]
    assert row["in_memory"] == 1 and row["prefixes_truncated"] is False
    address = urllib.parse.quote(row["address"], safe="")
    status, detail = fetch(base + "/workers/" + address + "?limit=5")
    assert status == 200 and detail["in_memory_total"] == 1 and detail["erred_total"] == 1
    assert detail["erred"][0]["state"] == "Erred"
    assert fetch(base + "/workers/" + urllib.parse.quote("tcp://127.0.0.1:1", safe=""))[0] == 404

    erred = fetch(base + "/erred")[1]
    assert erred["total"] == 1 and erred["tasks"][0]["worker"] == row["address"]
    assert erred["groups"][0]["signature"].startswith("ValueError") and "no good" in erred["groups"][0]["signature"]
    assert fetch(base + "/blocked")[1]["total"] == 0
    queued = fetch(base + "/queued")[1]
    assert (queued["total"], queued["returned"], queued["tasks"]) == (0, 0, [])
    assert fetch(base + "/transfers?limit=1000")[1]["total"] == 0
    assert isinstance(fetch(base + "/transfers/prefixes")[1]["prefixes"], list)
    codecs = fetch(base + "/compression/prefixes")[1]["codecs"]
    assert codecs == ["raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle"]
