"""What a stranger on the network can do to a cluster of processes over TCP:
report queries whose text is not UTF-8 (which the workers are asked about),
and connections that send nothing or stop half way. Each is refused or
closed; the cluster keeps computing."""

import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

import zelkor
from process_cluster import WorkerProcesses, child_env, read_address
from role_helpers import DEADLINE, wait_until


def inc(x):
    return x + 1


def host_port(address):
    rest = address.split("://", 1)[-1]
    host, port = rest.split("/", 1)[0].rsplit(":", 1)
    return host, int(port)


def get(url):
    """Status and body of a GET, errors included."""
    try:
        with urllib.request.urlopen(url, timeout=DEADLINE) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


# Decoded values that are not UTF-8: each is refused before anything is
# asked of the workers.
NOT_UTF8 = [
    "%ff%fe",
    "%ed%a0%80",  # a lone surrogate
    "%c0%af",  # an overlong "/"
    "%e2%82",  # a sequence cut short
    "%80",  # a lone continuation byte
    "%f4%90%80%80",  # past U+10FFFF
    "a%ffb",
]
# Odd but readable: a NUL, escapes without their hex digits (kept as they
# are), a plus and an escaped plus.
READABLE = ["%00", "%f", "%", "%zz", "+%2B", "%e2%82%ac"]
TEXT_FIELDS = [("spans", "name"), ("spans", "task"), ("spans", "worker"), ("logs", "target"),
               ("logs", "message_contains"), ("logs", "level"), ("logs", "worker")]


def test_report_queries_that_are_not_utf8_are_refused_and_the_workers_stay():
    with zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0") as scheduler, \
            WorkerProcesses(scheduler.address, 2) as workers:
        scheduler.wait_for_workers(2, timeout=DEADLINE)
        base = scheduler.dashboard_address + "/api/"
        for route, field in TEXT_FIELDS:
            for value in NOT_UTF8:
                status, body = get("%s%s?%s=%s" % (base, route, field, value))
                assert status == 400, (route, field, value, body)
                assert body.startswith(b"Failed to deserialize query string: " + field.encode() + b": "), body
                assert b"utf-8" in body, body
            for value in READABLE:
                status, body = get("%s%s?%s=%s" % (base, route, field, value))
                assert status == 200, (route, field, value, body)
        # Every worker still answers the reports and computes.
        report = json.loads(get(base + "logs?target=%00")[1])
        assert report["workers_queried"] == report["workers_responded"] == 2, report
        assert workers.states() == [(w.address, None) for w in workers], workers.states()
        with zelkor.Client(scheduler.address) as client:
            futures = client.map(inc, range(20))
            assert client.gather(futures) == list(range(1, 21))


# A scheduler in a process of its own, with its dashboard and one worker.
# argv[1]: its descriptor limit (0: as inherited).
SCHEDULER_SCRIPT = """
import resource
import sys
import zelkor
limit = int(sys.argv[1])
if limit:
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
scheduler = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
worker = zelkor.Worker(scheduler)
print(scheduler.address, scheduler.dashboard_address, flush=True)
sys.stdin.read()
scheduler.close()
"""

LIMIT = "1s"


class RoleProcess:
    """A role in a process of its own with the short limit, its warnings
    in a log file; it runs until its standard input closes."""

    def __init__(self, script, args, log_path):
        env = dict(child_env(), ZELKOR_HANDSHAKE_TIMEOUT=LIMIT, ZELKOR_LOG="warn", NO_COLOR="1")
        self.log = open(log_path, "w")
        self.process = subprocess.Popen([sys.executable, "-c", script, *args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                        env=env, text=True, start_new_session=True)
        self.log_path = log_path
        try:
            self.first_line = read_address(self.process, 60)
        except BaseException:
            self.close()
            raise

    def log_text(self):
        with open(self.log_path) as f:
            return f.read()

    def close(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=30)
        self.process.stdout.close()
        self.log.close()


class SchedulerProcess(RoleProcess):
    def __init__(self, log_path, fd_limit=0):
        super().__init__(SCHEDULER_SCRIPT, [str(fd_limit)], log_path)
        self.address, self.dashboard = self.first_line.split()


def open_connection(address, payload=b""):
    sock = socket.create_connection(host_port(address), timeout=DEADLINE)
    if payload:
        sock.sendall(payload)
    return sock


def closed_by_peer(sock):
    """Waits (bounded) until the peer closes; what it sent before."""
    seen = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return seen
            seen += chunk
    except ConnectionResetError:
        return seen


def test_silent_and_half_sent_connections_are_closed_after_the_limit(tmp_path):
    scheduler = SchedulerProcess(tmp_path / "scheduler.log")
    try:
        # A client registered before the strangers keeps its connection,
        # however long it stays quiet.
        with zelkor.Client(scheduler.address) as client:
            strangers = [open_connection(scheduler.address) for _ in range(5)]
            strangers.append(open_connection(scheduler.address, b"\x00\x00\x00"))  # half a frame header
            strangers += [open_connection(scheduler.dashboard) for _ in range(2)]
            strangers += [open_connection(scheduler.dashboard, b"GET /api/progress HTTP/1.1\r\nHost: x\r\n")
                          for _ in range(3)]
            for sock in strangers:
                # Closed without an answer.
                assert closed_by_peer(sock) == b""
                sock.close()
            assert client.submit(inc, 1).result(timeout=DEADLINE) == 2
        assert get(scheduler.dashboard + "/health")[0] == 200
    finally:
        scheduler.close()


def test_running_out_of_descriptors_is_logged_and_the_scheduler_recovers(tmp_path):
    # The scheduler process may open 200 descriptors; 400 silent dashboard
    # connections take every one it has left.
    scheduler = SchedulerProcess(tmp_path / "scheduler.log", fd_limit=200)
    strangers = []
    try:
        # The worker shares the scheduler's descriptors: it imports what a
        # task needs (pickle, this module) before they run out, as a worker
        # that has been running would have.
        with zelkor.Client(scheduler.address, connect_timeout=DEADLINE) as client:
            assert client.submit(inc, 0).result(timeout=DEADLINE) == 1
        for _ in range(400):
            strangers.append(open_connection(scheduler.dashboard))
        wait_until(lambda: 'Dashboard accept failed: Io("Too many open files")' in scheduler.log_text())
        # The silent connections are let go as their time runs out, and a
        # client gets through to the scheduler's port.
        with zelkor.Client(scheduler.address, connect_timeout=DEADLINE) as client:
            assert client.submit(inc, 1).result(timeout=DEADLINE) == 2
        for sock in strangers:
            assert closed_by_peer(sock) == b""
    finally:
        for sock in strangers:
            sock.close()
        scheduler.close()


WORKER_SCRIPT = """
import sys
import zelkor
worker = zelkor.Worker(sys.argv[1], nthreads=1, connect_timeout=30)
print(worker.address, flush=True)
sys.stdin.read()
worker.close()
"""


class WorkerProcess(RoleProcess):
    def __init__(self, scheduler_address, log_path):
        super().__init__(WORKER_SCRIPT, [scheduler_address], log_path)
        self.address = self.first_line


# A message frame and a data frame whose first length announces 1 GiB.
ANNOUNCING_A_GIB = [b"\x00" + (2**30 - 1).to_bytes(4, "big"), b"\x01" + (2**30).to_bytes(4, "big")]


def test_a_workers_port_closes_strangers_and_refuses_large_first_frames_unread(tmp_path):
    scheduler = SchedulerProcess(tmp_path / "scheduler.log")
    worker = None
    try:
        worker = WorkerProcess(scheduler.address, tmp_path / "worker.log")
        # Silent, half a frame header: closed once the limit has passed.
        strangers = [open_connection(worker.address) for _ in range(5)]
        strangers += [open_connection(worker.address, b"\x00\x00\x00") for _ in range(3)]
        # A first frame announcing a gigabyte, on either port: closed on its
        # header alone, before a byte of the body is sent.
        for address in (scheduler.address, worker.address):
            strangers += [open_connection(address, header) for header in ANNOUNCING_A_GIB]
        for sock in strangers:
            assert closed_by_peer(sock) == b""
            sock.close()
        refused = "Closed connection from 127.0.0.1: refused its first message: Serialization("
        for role in (scheduler, worker):
            wait_until(lambda: refused in role.log_text())
            # Who and why, once per host and interval however many were refused.
            lines = [line for line in role.log_text().splitlines() if "Closed connection from" in line]
            assert len(lines) == 1, lines
            assert "exceeds" in lines[0] and "limit" in lines[0] and "1048576 bytes" in lines[0], lines
        assert worker.process.poll() is None
        with zelkor.Client(scheduler.address) as client:
            assert client.gather(client.map(inc, range(20))) == list(range(1, 21))
    finally:
        if worker is not None:
            worker.close()
        scheduler.close()


def make_array(seed, nbytes):
    import numpy
    return numpy.random.default_rng(seed).integers(0, 256, size=nbytes, dtype=numpy.uint8)


def checksum(a, b):
    return int(a[::4096].sum()) + int(b[::4096].sum()), a.nbytes + b.nbytes


def test_workers_still_push_values_of_a_hundred_mib_to_each_other():
    nbytes = 100 << 20
    with zelkor.Scheduler("127.0.0.1:0") as scheduler, WorkerProcesses(scheduler.address, 2) as workers:
        scheduler.wait_for_workers(2, timeout=DEADLINE)
        with zelkor.Client(scheduler.address) as client:
            a = make_array(1, nbytes)
            b = make_array(2, nbytes)
            # One value on each worker: the task that takes both has one of
            # them pushed to it by the other worker.
            (fa,) = client.scatter([a], workers=[workers[0].address])
            (fb,) = client.scatter([b], workers=[workers[1].address])
            total = client.submit(checksum, fa, fb)
            assert total.result(timeout=120) == checksum(a, b)
