"""Bytes that are not the protocol, sent by a raw socket to a scheduler's and a
worker's listening port: only that connection ends; the process and its other
connections carry on."""
import os
import random
import socket
import struct

import pytest

import zelkor
from role_helpers import DEADLINE, wait_until, workers_of

# Frame types: 0 message (u32 length, body), 1 data (fields follow the type
# byte), 2 compressed message (u32 length, container).
MESSAGE, DATA, COMPRESSED = 0, 1, 2


def message_frame(body, frame_type=MESSAGE, length=None):
    return bytes([frame_type]) + struct.pack(">I", len(body) if length is None else length) + body


def garbage(seed, size=4096):
    return random.Random(seed).randbytes(size)


# (bytes sent, whether our write half is closed afterwards)
CASES = {
    "unknown frame type": (bytes([7]) + garbage(1), False),
    "random bytes": (bytes([0x7F]) + garbage(2), False),
    "message body that does not decode": (message_frame(garbage(3, 64)), False),
    "empty message body": (message_frame(b""), False),
    "compressed body that is no container": (message_frame(garbage(4, 64), COMPRESSED), False),
    "length header of 4 GiB": (message_frame(b"", length=0xFFFFFFFF), False),
    "compressed length header of 4 GiB": (message_frame(b"", COMPRESSED, length=0xFFFFFFFF), False),
    # Data frame: u32 target length of 4 GiB.
    "data frame with a 4 GiB field": (bytes([DATA]) + struct.pack(">I", 0xFFFFFFFF), False),
    # Data frame: empty target and source, times, then 4 billion keys of 4 GiB each.
    "data frame announcing 4 billion keys": (
        bytes([DATA]) + struct.pack(">IIQQII", 0, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF), False),
    "truncated message frame": (message_frame(garbage(5, 10), length=1000), True),
    "truncated length header": (bytes([MESSAGE, 0, 0]), True),
    "truncated data frame": (bytes([DATA]) + struct.pack(">I", 100) + b"abc", True),
}


def connection_ends(sock):
    """Whether the peer closes the connection, draining what it may send."""
    sock.settimeout(DEADLINE)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    return True


def send_and_expect_close(address, payload, half_close):
    host, port = address.rsplit("/", 1)[-1].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=DEADLINE) as sock:
        try:
            sock.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            return  # closed while we were still writing: ended all the same
        if half_close:
            sock.shutdown(socket.SHUT_WR)
        assert connection_ends(sock)


@pytest.fixture(scope="module")
def cluster():
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    with workers_of(scheduler, 1) as (worker,):
        yield scheduler, worker


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("target", ["scheduler", "worker"])
def test_bad_bytes_end_only_their_connection(cluster, target, case):
    scheduler, worker = cluster
    payload, half_close = CASES[case]
    address = scheduler.address if target == "scheduler" else worker.address
    send_and_expect_close(address, payload, half_close)
    # The worker's link to the scheduler survived, and the listener still
    # takes new peers: one more worker registers and leaves again.
    assert scheduler.n_workers == 1
    extra = zelkor.Worker(scheduler.address)
    scheduler.wait_for_workers(2, timeout=DEADLINE)
    extra.close()
    extra.join()
    wait_until(lambda: scheduler.n_workers == 1)


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads /proc")
def test_announced_lengths_cost_no_memory_until_bytes_arrive(cluster):
    # Eight peers each announce a body just under the frame limit and send a
    # few bytes of it: the scheduler and worker (in this process) must not
    # reserve the announced gigabytes.
    scheduler, worker = cluster
    before = resident_bytes()
    socks = []
    try:
        for address in [scheduler.address, worker.address] * 4:
            host, port = address.rsplit("/", 1)[-1].rsplit(":", 1)
            sock = socket.create_connection((host, int(port)), timeout=DEADLINE)
            socks.append(sock)
            sock.sendall(message_frame(b"x" * 100, length=(1 << 30) - 1))
        # One more worker registers meanwhile: the servers are not stuck.
        extra = zelkor.Worker(scheduler.address)
        scheduler.wait_for_workers(2, timeout=DEADLINE)
        extra.close()
        assert resident_bytes() - before < 256 << 20
    finally:
        for sock in socks:
            sock.close()
    wait_until(lambda: scheduler.n_workers == 1)
