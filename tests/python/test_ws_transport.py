"""Roles reaching each other over WebSocket: a scheduler listening on a
ws:// address, or on a WebSocket listener beside its main one."""

import re
import socket

import pytest

import zelkor


def inc(x):
    return x + 1


def test_scheduler_worker_and_client_over_websocket():
    s = zelkor.Scheduler("ws://127.0.0.1:0/zelkor?x=1")
    worker = None
    try:
        # The served path keeps its query; the port is the system's choice.
        assert re.fullmatch(r"ws://127\.0\.0\.1:\d+/zelkor\?x=1", s.address), s.address
        # The worker's peer listener speaks WebSocket too.
        worker = zelkor.Worker(s.address)
        s.wait_for_workers(1, timeout=30)
        with zelkor.Client(s.address) as client:
            future = client.submit(inc, 41)
            assert future.result(timeout=30) == 42
            assert client.submit(sum, [client.submit(inc, i) for i in range(5)]).result(timeout=30) == 15
    finally:
        if worker is not None:
            worker.close()
        s.close()
        if worker is not None:
            worker.wait_closed()


def test_a_request_for_another_path_is_refused():
    s = zelkor.Scheduler("ws://127.0.0.1:0/zelkor")
    try:
        other = s.address.replace("/zelkor", "/other")
        with pytest.raises(ConnectionError, match="all ws dial attempts failed: ws handshake via 127.0.0.1: "):
            zelkor.Client(other, connect_timeout=10)
    finally:
        s.close()


def test_websocket_listener_beside_the_main_one():
    s = zelkor.Scheduler("127.0.0.1:0", ws_listen_address="ws://127.0.0.1:0/ws")
    worker = None
    try:
        assert re.fullmatch(r"ws://127\.0\.0\.1:\d+/ws", s.ws_listen_address), s.ws_listen_address
        # A worker over TCP and a client over WebSocket meet in one scheduler.
        worker = zelkor.Worker(s.address)
        s.wait_for_workers(1, timeout=30)
        with zelkor.Client(s.ws_listen_address) as client:
            assert client.submit(inc, 1).result(timeout=30) == 2
    finally:
        if worker is not None:
            worker.close()
        s.close()
        if worker is not None:
            worker.wait_closed()


def test_websocket_listener_port_taken():
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        address = "ws://127.0.0.1:%d/" % taken.getsockname()[1]
        with pytest.raises(RuntimeError) as caught:
            zelkor.Scheduler("127.0.0.1:0", ws_listen_address=address)
        assert str(caught.value).startswith('ws_listen_address "%s": Io(' % address)
    finally:
        taken.close()
