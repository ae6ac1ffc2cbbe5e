"""The scheduler's dashboard server and report routes over HTTP: a scheduler
with a network address serves them at its dashboard address."""

import json
import re
import socket
import urllib.error
import urllib.parse
import urllib.request

import zelkor


def fetch(url, method="GET"):
    request = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, reply.headers.get("Content-Type"), reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read()


def test_reports_and_metrics_over_http(served):
    s, c = served
    base = s.dashboard_address
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+", base) and not base.endswith(":0")
    held = c.submit(lambda x: x + 1, 1)  # held, so its value stays in memory
    assert held.result(timeout=30) == 2

    status, kind, body = fetch(base + "/api/cluster")
    assert (status, kind) == (200, "application/json")
    report = json.loads(body)
    assert list(report)[:3] == ["timestamp_ms", "zelkor_version", "tasks_total"]
    assert list(report)[-1] == "tasks_failed" and len(report) == 21
    assert report["workers_total"] == 1 and report["clients_total"] == 1
    assert report["total_threads"] >= 1 and report["tasks_memory"] == 1

    status, kind, body = fetch(base + "/metrics")
    assert (status, kind) == (200, "text/plain; version=0.0.4")
    page = body.decode()
    assert page.startswith("# HELP dask_scheduler_clients Number of clients connected\n")
    assert "dask_scheduler_clients 1\n" in page and page.endswith("\n")
    assert 'dask_scheduler_tasks{state="memory"} 1\n' in page

    # The worker answers the logs query over the wire.
    status, kind, body = fetch(base + "/api/logs?limit=5")
    assert (status, kind) == (200, "application/json")
    logs = json.loads(body)
    assert list(logs) == ["timestamp_ms", "logs", "total_in_buffer", "workers_queried", "workers_responded"]
    assert logs["workers_queried"] == 1 and logs["workers_responded"] == 1 and len(logs["logs"]) <= 5
    assert fetch(base + "/api/logs?limit=-1")[0] == 400
    assert json.loads(fetch(base + "/api/v1/adaptive_target")[2]).keys() == {"workers"}

    status, _, body = fetch(base + "/api/versions")
    assert status == 200 and "python" in json.loads(body)["versions"]
    assert fetch(base + "/health")[2] == b'{"status":"ok"}'


def test_task_reports_follow_a_computation(served):
    s, c = served
    base = s.dashboard_address
    first = c.submit(lambda: 20, key="first-1")
    second = c.submit(lambda x: x + 1, first, key="second-1")
    assert second.result(timeout=30) == 21

    tasks = json.loads(fetch(base + "/api/tasks?state=memory")[2])
    rows = {row["key"]: row for row in tasks["tasks"]}
    assert "second-1" in rows and tasks["total_matching"] == len(rows)
    assert list(rows["second-1"]) == ["key", "prefix", "state", "nbytes", "worker", "n_dependencies",
                                      "n_dependents", "duration_avg"]
    assert rows["second-1"]["prefix"] == "second" and rows["second-1"]["n_dependencies"] == 1
    worker = rows["second-1"]["worker"]
    assert worker is not None

    status, _, body = fetch(base + "/api/task/second-1")
    detail = json.loads(body)
    assert status == 200 and list(detail) == ["timestamp_ms", "task", "waiting_on", "dependents_tree",
                                              "dependency_tree"]
    assert [row["task"]["key"] for row in detail["dependency_tree"]] == ["first-1"]
    assert fetch(base + "/api/task/no%2Fsuch")[0] == 404
    relations = json.loads(fetch(base + "/api/task/first-1/dependents?limit=5")[2])
    assert (relations["total"], relations["returned"]) == (1, 1)

    story = json.loads(fetch(base + "/api/story/second-1")[2])
    kinds = [event["event_type"] for event in story["events"]]
    assert kinds[0] == "transition" and "task_completed" in kinds
    completed = story["events"][kinds.index("task_completed")]["details"]
    assert completed["worker"] == worker and list(completed) == ["worker", "duration_us", "nbytes"]
    first_story = json.loads(fetch(base + "/api/story/first-1")[2])["events"]
    placed = [event["details"] for event in first_story if event["event_type"] == "placed"]
    assert placed == [{"worker": worker, "reason": "no_deps"}]
    events = json.loads(fetch(base + "/api/events?kind=worker&worker=" + urllib.parse.quote(worker, safe=""))[2])
    assert [event["kind"] for event in events["events"]] == ["worker_added"]

    graph = json.loads(fetch(base + "/api/graph")[2])
    assert {"first-1", "second-1"} <= set(graph["keys"])
    assert len(graph["dep_indptr"]) == len(graph["keys"]) + 1
    changes = json.loads(fetch(base + "/api/graph/transitions?since=" + str(graph["cursor"]))[2])
    assert changes == {"cursor": graph["cursor"], "dropped": False, "keys": [], "states": []}
    assert json.loads(fetch(base + "/api/groups")[2])["groups"] == []
    assert fetch(base + "/api/groups/graph")[0] == 200


def test_refusals_are_clear_and_leave_the_scheduler_running(served):
    s, c = served
    base = s.dashboard_address
    assert fetch(base + "/api/cluster", method="POST")[0] == 405
    status, kind, body = fetch(base + "/api/no/such/report")
    assert (status, kind) == (404, "application/json")
    assert json.loads(body) == {"error": "not found", "path": "/api/no/such/report"}
    # A request line and headers far beyond the limits.
    host, port = base.removeprefix("http://").rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as raw:
        raw.sendall(b"GET /api/cluster HTTP/1.1\r\nX: " + b"a" * 100_000 + b"\r\n\r\n")
        assert raw.recv(64).startswith(b"HTTP/1.1 431 ")
    assert c.submit(lambda: 5).result(timeout=30) == 5
    assert fetch(base + "/api/cluster")[0] == 200


def test_a_request_counts_as_activity():
    s = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
    try:
        assert s.last_active_seconds is None
        fetch(s.dashboard_address + "/health")
        assert s.last_active_seconds is not None
    finally:
        s.close()


def test_dashboard_switch_and_busy_addresses():
    off = zelkor.Scheduler("127.0.0.1:0", dashboard=False)
    assert off.dashboard_address is None
    off.close()
    first = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
    try:
        taken = first.dashboard_address.removeprefix("http://")
        # An address given explicitly has no fallback: no dashboard, and the
        # scheduler runs all the same.
        second = zelkor.Scheduler("127.0.0.1:0", dashboard_address=taken)
        try:
            assert second.dashboard_address is None
            host, port = second.address.rsplit(":", 1)
            socket.create_connection((host, int(port)), timeout=30).close()
        finally:
            second.close()
    finally:
        first.close()
