"""The progress report and the live-update WebSocket of a real scheduler:
a browser-like client on a raw socket upgrades /ws and receives the
scheduler's updates."""

import base64
import json
import os
import socket
import struct
import time
import urllib.request


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_frame(sock):
    first, second = read_exact(sock, 2)
    length = second & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", read_exact(sock, 2))
    elif length == 127:
        (length,) = struct.unpack("!Q", read_exact(sock, 8))
    return first & 0x0F, read_exact(sock, length)


def open_live_updates(base):
    host, port = base.removeprefix("http://").rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(
        (
            f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n"
        ).encode()
    )
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += read_exact(sock, 1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


def test_progress_report_and_live_updates(served):
    s, c = served
    base = s.dashboard_address
    held = c.submit(lambda x: x + 1, 1, key="inc-1")
    assert held.result(timeout=30) == 2

    with urllib.request.urlopen(base + "/api/progress", timeout=30) as reply:
        report = json.loads(reply.read())
    assert list(report) == [
        "timestamp_ms", "tasks_completed", "tasks_submitted", "total_threads",
        "workers", "totals", "queued", "prefixes", "prefix_stats",
    ]
    assert len(report["workers"]) == 1 and report["totals"]["in_memory"] == 1
    [row] = [p for p in report["prefixes"] if p["name"] == "inc"]
    assert row["state_counts"][5] == 1 and row["duration_average"] > 0

    sock = open_live_updates(base)
    try:
        opcode, payload = read_frame(sock)
        assert opcode == 1
        update = json.loads(payload)
        assert update["status"]["workers"] == 1 and update["status"]["clients"] == 1
        assert update["status"]["tasks_memory"] == 1
        assert [w["address"] for w in update["workers"]] == [w["address"] for w in report["workers"]]
        assert [p["name"] for p in update["prefixes"]] == ["inc"]
        assert update["status"]["cloud"] is None  # a loopback scheduler is never probed
        # Updates keep coming, each a whole record.
        opcode, payload = read_frame(sock)
        assert opcode == 1 and "graph_generation" in json.loads(payload)
    finally:
        sock.close()


def fail():
    raise ValueError("no")


def test_live_error_count_includes_the_schedulers_own_error_lines(served):
    # Each failure is an error line of the worker that ran it and one of the
    # scheduler that recorded it: four lines for two failures.
    s, c = served
    for future in [c.submit(fail, key="fail-%d" % i) for i in range(2)]:
        try:
            future.result(timeout=30)
        except ValueError:
            pass
    sock = open_live_updates(s.dashboard_address)
    try:
        deadline = time.monotonic() + 30
        count = 0
        while count < 4 and time.monotonic() < deadline:
            opcode, payload = read_frame(sock)
            if opcode == 1:
                count = json.loads(payload)["status"]["error_log_count"]
        # At least: other tests sharing this scheduler may have added error lines of their own.
        assert count >= 4
    finally:
        sock.close()
