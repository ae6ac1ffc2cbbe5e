"""TLS from Python: generated material, and a scheduler, workers and a client
that reach each other only over tls:// addresses with mutual verification."""

import socket

import pytest

import zelkor
from role_helpers import tls_identity, workers_of, write_tls_material


def test_generate_tls_material():
    cert, key = zelkor.generate_tls_material(["127.0.0.1", "example.test"])
    assert cert.startswith("-----BEGIN CERTIFICATE-----\n") and cert.endswith("-----END CERTIFICATE-----\n")
    assert key.startswith("-----BEGIN PRIVATE KEY-----\n")
    assert all(len(line) <= 64 for line in cert.splitlines())
    cert2, key2 = zelkor.generate_tls_material(("127.0.0.1", "example.test"))
    assert (cert2, key2) != (cert, key)


@pytest.mark.parametrize(
    "argument, error, text",
    [
        ("localhost", TypeError, "a str cannot be extracted as a sequence"),
        (["caf\u00e9.example"], RuntimeError, "io error: certificate generator: "),
        ([1], TypeError, "argument 'subject_alt_names': "),
    ],
)
def test_generate_tls_material_refusals(argument, error, text):
    with pytest.raises(error) as info:
        zelkor.generate_tls_material(argument)
    assert text in str(info.value)


@pytest.fixture
def tls_cluster(tmp_path):
    """A scheduler on tls:// demanding client certificates and two workers,
    all with one identity; yields the scheduler, the identity's files and
    the workers."""
    files = tls_identity(tmp_path, "cluster")
    s = zelkor.Scheduler("tls://127.0.0.1:0", **files)
    with workers_of(s, 2, listen_address="tls://127.0.0.1:0", **files) as workers:
        yield s, files, workers


def inc(x):
    return x + 1


def test_submit_and_results_over_tls(tls_cluster):
    s, files, _ = tls_cluster
    assert s.address.startswith("tls://127.0.0.1:")
    c = zelkor.Client(s.address, **files)
    try:
        assert c.submit(inc, 1).result(timeout=30) == 2
        # Results that depend on others may cross between the workers.
        firsts = c.map(inc, range(20))
        total = c.submit(sum, firsts)
        assert total.result(timeout=30) == sum(range(1, 21))
    finally:
        c.close()


def test_client_refuses_a_scheduler_it_cannot_verify(tls_cluster, tmp_path):
    s, files, _ = tls_cluster
    other_cert, other_key = write_tls_material(tmp_path, "other")
    with pytest.raises(ConnectionError):
        zelkor.Client(s.address, tls_ca_file=other_cert, tls_cert=other_cert, tls_key=other_key, connect_timeout=5)
    # The scheduler goes on serving clients it can verify.
    c = zelkor.Client(s.address, **files)
    try:
        assert c.submit(inc, 41).result(timeout=30) == 42
    finally:
        c.close()


def test_transport_choice_texts(tmp_path):
    cert, key = write_tls_material(tmp_path, "only")
    with pytest.raises(ValueError) as info:
        zelkor.Client("tls://127.0.0.1:1", tls_cert=cert)
    assert str(info.value) == "TlsTransport: io error: TlsConfig.cert and .key must be set together"
    # A CA file alone makes a client-only transport, which cannot listen.
    with pytest.raises(RuntimeError) as info:
        zelkor.Scheduler("tls://127.0.0.1:0", tls_ca_file=cert)
    assert "TlsTransport is client-only (no cert/key)" in str(info.value)


def test_plain_peers_at_tls_ports_harm_nobody(tls_cluster):
    """Bytes that are no TLS, and a connection dropped before its handshake,
    at the scheduler's and at each worker's port: every role goes on."""
    s, files, workers = tls_cluster
    for address in [s.address] + [w.address for w in workers]:
        assert address.startswith("tls://")
        host, port = address[len("tls://"):].rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=10) as raw:
            raw.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        socket.create_connection((host, int(port)), timeout=10).close()
    c = zelkor.Client(s.address, **files)
    try:
        firsts = c.map(inc, range(20))
        assert c.submit(sum, firsts).result(timeout=30) == sum(range(1, 21))
    finally:
        c.close()
