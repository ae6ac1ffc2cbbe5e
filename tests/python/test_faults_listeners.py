"""Bad bytes sent by a raw socket to the listeners a browser or a stranger
can reach besides the scheduler's and a worker's TCP ports: the scheduler's
WebSocket listener and its dashboard (HTTP pages, report API, metrics and the
live-update WebSocket). Only that connection ends (or gets a refusal); the
cluster keeps computing and the listeners keep serving."""
import base64
import json
import os
import random
import socket
import struct
import time
import urllib.request

import pytest

import zelkor
from role_helpers import DEADLINE, wait_until


def inc(x):
    return x + 1


def host_port(address):
    rest = address.split("://", 1)[-1]
    host, port = rest.split("/", 1)[0].rsplit(":", 1)
    return host, int(port)


def garbage(seed, size=4096):
    return random.Random(seed).randbytes(size)


def upgrade_request(path, extra=b""):
    key = base64.b64encode(os.urandom(16))
    return (b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n" + extra + b"\r\n")


def ws_frame(payload, opcode=2, masked=True, length=None, fin=True):
    """One WebSocket frame as a client writes it; `length` overrides the
    announced payload length."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    mask_bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 1 << 16:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    mask = b"\x01\x02\x03\x04"
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_head(sock):
    """The answer's status line and headers (up to the blank line)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def connection_ends(sock):
    """Reads until the peer closes; a reset counts as closed."""
    sock.settimeout(DEADLINE)
    seen = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return seen
            seen += chunk
    except ConnectionResetError:
        return seen


def send_bad_bytes(address, payload):
    """Sends `payload` (a request head and, when it is a pair, frames sent
    once the answer's head has arrived, as a WebSocket client must wait for
    it); everything the peer sent until it closed."""
    head, frames = payload if isinstance(payload, tuple) else (payload, None)
    with socket.create_connection(host_port(address), timeout=DEADLINE) as sock:
        if not send_all(sock, head):
            return None
        seen = b""
        if frames is not None:
            seen = read_head(sock)
            if not send_all(sock, frames):
                return seen
        return seen + connection_ends(sock)


def send_all(sock, payload):
    """Sends what the peer takes; False once it has closed on us."""
    try:
        sock.sendall(payload)
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False


@pytest.fixture(scope="module")
def cluster():
    scheduler = zelkor.Scheduler("127.0.0.1:0", ws_listen_address="ws://127.0.0.1:0/ws",
                                 dashboard_address="127.0.0.1:0")
    worker = zelkor.Worker(scheduler.address)
    try:
        scheduler.wait_for_workers(1, timeout=DEADLINE)
        with zelkor.Client(scheduler.address) as client:
            yield scheduler, client
    finally:
        worker.close()
        worker.join()
        scheduler.close()


def still_serving(scheduler, client, seed):
    # The client's connection survived and the cluster computes.
    assert client.submit(inc, seed).result(timeout=DEADLINE) == seed + 1
    # The dashboard answers, and the WebSocket listener takes a new client.
    with urllib.request.urlopen(scheduler.dashboard_address + "/health", timeout=DEADLINE) as answer:
        assert answer.status == 200
    with zelkor.Client(scheduler.ws_listen_address) as other:
        assert other.submit(inc, seed + 1).result(timeout=DEADLINE) == seed + 2


UPGRADE = upgrade_request(b"/ws")

# What is sent to the scheduler's WebSocket listener (a pair: the upgrade,
# then frames); the expected start of what comes back, if anything, before
# the connection ends.
WS_CASES = {
    "random bytes": (garbage(1), None),
    "an HTTP request that is no upgrade": (b"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 4"),
    "an upgrade for another path": (upgrade_request(b"/other"), b"HTTP/1.1 404"),
    "a request head past 8 KiB": (b"GET /ws HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n", None),
    "a request with a body": (b"POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\nabc", None),
    # Upgraded, then frames the framed protocol or the WebSocket layer refuses.
    "garbage inside binary frames": ((UPGRADE, ws_frame(garbage(2, 1000))), b"HTTP/1.1 101"),
    "a message frame announcing 4 GiB": ((UPGRADE, ws_frame(b"\x00\xff\xff\xff\xff" + garbage(3, 100))),
                                         b"HTTP/1.1 101"),
    "a WebSocket frame announcing 2^63 bytes": ((UPGRADE, ws_frame(b"", length=1 << 63)), b"HTTP/1.1 101"),
    "a WebSocket frame past the message limit": ((UPGRADE, ws_frame(b"abc", length=1 << 30)), b"HTTP/1.1 101"),
    "a text frame": ((UPGRADE, ws_frame(b"hello", opcode=1)), b"HTTP/1.1 101"),
    "an unmasked frame": ((UPGRADE, ws_frame(b"\x00\x00\x00\x00\x01", masked=False)), b"HTTP/1.1 101"),
    "a reserved opcode": ((UPGRADE, ws_frame(b"x", opcode=3)), b"HTTP/1.1 101"),
    "a close frame": ((UPGRADE, ws_frame(b"\x03\xe8", opcode=8)), b"HTTP/1.1 101"),
}


@pytest.mark.parametrize("case", list(WS_CASES))
def test_bad_bytes_to_the_websocket_listener_end_only_their_connection(cluster, case):
    scheduler, client = cluster
    payload, answer_start = WS_CASES[case]
    seen = send_bad_bytes(scheduler.ws_listen_address, payload)
    if seen is not None and answer_start is not None:
        assert seen.startswith(answer_start), seen[:200]
    still_serving(scheduler, client, len(case))


# Requests to the dashboard and the status of the answer expected before the
# connection ends (None: any answer).
DASHBOARD_CASES = {
    "random bytes": (garbage(4), 400),
    "a request line without a version": (b"GET /health\r\n\r\n", 400),
    "a request head past the header limit": (b"GET /health HTTP/1.1\r\nX: " + b"a" * 100000 + b"\r\n\r\n", 431),
    "a body past the body limit": (
        b"POST /api/tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\nabc", 413),
    "a chunk announcing 2^64 bytes": (
        b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nabc", None),
    "two lengths that disagree": (
        b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
    # Well-formed requests with hostile targets get an ordinary answer.
    "a report key that is not UTF-8": (b"GET /api/task/%ff%fe%00 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                       404),
    "an API path that is not UTF-8": (b"GET /api/\xff\xfe%c3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                      404),
    "a query with huge numbers": (
        b"GET /api/tasks?limit=99999999999999999999999 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400),
    "a file path that climbs": (b"GET /../../../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                None),
    "a live-update socket sent a frame past its limit": ((UPGRADE, ws_frame(b"", length=1 << 62)), 101),
    "a live-update socket sent an unmasked frame": ((UPGRADE, ws_frame(b"hi", masked=False)), 101),
}


@pytest.mark.parametrize("case", list(DASHBOARD_CASES))
def test_bad_requests_to_the_dashboard_get_a_refusal(cluster, case):
    scheduler, client = cluster
    payload, status = DASHBOARD_CASES[case]
    seen = send_bad_bytes(scheduler.dashboard_address, payload)
    if seen is not None:
        expected = b"HTTP/1.1 " if status is None else b"HTTP/1.1 %d " % status
        assert seen.startswith(expected), seen[:200]
        head, _, body = seen.partition(b"\r\n\r\n")
        if b"application/json" in head.lower():
            json.loads(body.decode("utf-8"))  # valid JSON whatever the path held
    still_serving(scheduler, client, len(case))


def test_a_request_that_never_ends_holds_only_its_own_connection(cluster):
    # Peers that stop in the middle of a request head, of an upgrade or of a
    # frame: every listener goes on serving everyone else meanwhile.
    scheduler, client = cluster
    stalled = []
    try:
        for address, head in [
            (scheduler.dashboard_address, b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: "),
            (scheduler.dashboard_address, b"GET /api/tasks HTTP/1.1\r\nContent-Length: 100\r\n\r\nab"),
            (scheduler.ws_listen_address, b"GET /ws HTTP/1.1\r\nHost: "),
            (scheduler.ws_listen_address, UPGRADE[:-3]),
            (scheduler.address, b"\x00\x00\x00\x00\x10"),
        ]:
            sock = socket.create_connection(host_port(address), timeout=DEADLINE)
            stalled.append(sock)
            sock.sendall(head)
        for i in range(3):
            # Drip one more byte into each, then check everyone else is served.
            for sock in stalled:
                send_all(sock, b"a")
            still_serving(scheduler, client, 100 + i)
            time.sleep(0.05)
    finally:
        for sock in stalled:
            sock.close()


def test_many_connections_that_say_nothing_leave_the_cluster_serving(cluster):
    scheduler, client = cluster
    socks = []
    try:
        for address in [scheduler.dashboard_address, scheduler.ws_listen_address, scheduler.address] * 20:
            socks.append(socket.create_connection(host_port(address), timeout=DEADLINE))
        still_serving(scheduler, client, 200)
    finally:
        for sock in socks:
            sock.close()
    wait_until(lambda: scheduler.n_workers == 1)
