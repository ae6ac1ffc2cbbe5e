"""Roles reaching each other over WebSocket: a scheduler listening on a
ws:// address, or on a WebSocket listener beside its main one, with or
without mutual TLS inside the WebSocket stream."""

import re
import socket

import pytest

import zelkor
from role_helpers import tls_identity, workers_of


def inc(x):
    return x + 1


def test_scheduler_worker_and_client_over_websocket():
    s = zelkor.Scheduler("ws://127.0.0.1:0/zelkor?x=1")
    # The worker's peer listener speaks WebSocket too.
    with workers_of(s, 1):
        # The served path keeps its query; the port is the system's choice.
        assert re.fullmatch(r"ws://127\.0\.0\.1:\d+/zelkor\?x=1", s.address), s.address
        with zelkor.Client(s.address) as client:
            future = client.submit(inc, 41)
            assert future.result(timeout=30) == 42
            assert client.submit(sum, [client.submit(inc, i) for i in range(5)]).result(timeout=30) == 15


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
    # A worker over TCP and a client over WebSocket meet in one scheduler.
    with workers_of(s, 1):
        assert re.fullmatch(r"ws://127\.0\.0\.1:\d+/ws", s.ws_listen_address), s.ws_listen_address
        with zelkor.Client(s.ws_listen_address) as client:
            assert client.submit(inc, 1).result(timeout=30) == 2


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


@pytest.fixture
def mtls_files(tmp_path):
    """One identity for every role, valid for the inner server name."""
    return tls_identity(tmp_path, "node", ["localhost", "127.0.0.1", zelkor.INNER_MTLS_SNI])


def test_roles_over_websocket_with_inner_mutual_tls(mtls_files):
    s = zelkor.Scheduler("ws://127.0.0.1:0/zelkor", **mtls_files)
    # The workers' peer listeners run the inner layer too.
    with workers_of(s, 2, **mtls_files):
        with zelkor.Client(s.address, **mtls_files) as client:
            firsts = client.map(inc, range(20))
            assert client.submit(sum, firsts).result(timeout=30) == sum(range(1, 21))
        # A client without a certificate of its own is refused: the server
        # checks it after the client's side of the handshake has finished,
        # so the client learns it at its first use. The scheduler goes on
        # serving the others.
        with pytest.raises((ConnectionError, RuntimeError)):
            with zelkor.Client(s.address, tls_ca_file=mtls_files["tls_ca_file"], connect_timeout=5) as refused:
                refused.submit(inc, 0).result(timeout=30)
        with zelkor.Client(s.address, **mtls_files) as client:
            assert client.submit(inc, 41).result(timeout=30) == 42


def test_websocket_listener_beside_the_main_one_with_inner_mutual_tls(mtls_files):
    ws_files = {"ws_" + name: path for name, path in mtls_files.items()}
    s = zelkor.Scheduler("127.0.0.1:0", ws_listen_address="ws://127.0.0.1:0/ws", **ws_files)
    with workers_of(s, 1):
        with zelkor.Client(s.ws_listen_address, **mtls_files) as client:
            assert client.submit(inc, 1).result(timeout=30) == 2
        # Plain WebSocket gets no further than the inner handshake.
        with pytest.raises((ConnectionError, RuntimeError)):
            with zelkor.Client(s.ws_listen_address, connect_timeout=5) as refused:
                refused.submit(inc, 0).result(timeout=30)


def test_inner_tls_refusals(mtls_files, tmp_path):
    cert, key = mtls_files["tls_cert"], mtls_files["tls_key"]
    missing = str(tmp_path / "missing.pem")
    cases = [
        ({"tls_cert": cert}, "ws mTLS: io error: inner TLS cert and key must be set together"),
        ({"tls_ca_file": missing}, 'inner TLS: io error: open "%s": No such file or directory' % missing),
        # Without roots the inner server could verify no client.
        ({"tls_cert": cert, "tls_key": key}, "ws mTLS: io error: client verifier: "),
    ]
    for files, text in cases:
        with pytest.raises(ValueError) as info:
            zelkor.Client("wss://proxy.example/zelkor", **files)
        assert str(info.value).startswith(text), files
    # A CA file alone dials but cannot listen.
    with pytest.raises(RuntimeError) as info:
        zelkor.Scheduler("ws://127.0.0.1:0/", tls_ca_file=cert)
    assert "WS listener with inner mTLS requires server cert+key in TlsConfig" in str(info.value)


def test_a_40_mib_message_in_one_websocket_message(monkeypatch):
    # Each write may put up to 64 MiB into one WebSocket message, so the
    # submission carrying the argument crosses as a single 40 MiB message.
    monkeypatch.setenv("ZELKOR_WS_WRITE_CHUNK_BYTES", str(64 * 2**20))
    s = zelkor.Scheduler("ws://127.0.0.1:0/zelkor")
    with workers_of(s, 1):
        with zelkor.Client(s.address) as client:
            payload = bytes(range(256)) * (40 * 2**20 // 256)
            assert client.submit(len, payload).result(timeout=60) == 40 * 2**20
