"""The Client class: argument checks and texts, client numbers, the text
form, properties, the with statement and close, in process and over TCP."""

import math
import re
import threading
import time

import pytest

import zelkor
from role_helpers import DEADLINE, SilentListener, free_port


def client_number(client):
    return int(re.search(r'id="client-(\d+)"', repr(client)).group(1))


@pytest.mark.parametrize("kind", ["in-process", "tcp"])
def test_repr_properties_and_numbering(kind):
    scheduler = zelkor.Scheduler() if kind == "in-process" else zelkor.Scheduler("127.0.0.1:0")
    target = scheduler if kind == "in-process" else scheduler.address
    try:
        with zelkor.Client(target) as first:
            n = client_number(first)
            assert repr(first) == '<zelkor.Client: scheduler="%s" id="client-%d">' % (scheduler.address, n)
            assert first.scheduler_address == scheduler.address
            assert first.asynchronous is False
            # A failed construction uses its number up.
            with pytest.raises(TypeError, match="^scheduler must be a Scheduler object or a string address$"):
                zelkor.Client(3)
            with zelkor.Client(target) as second:
                assert client_number(second) == n + 2
    finally:
        scheduler.close()


def test_dashboard_address(scheduler, tcp_scheduler):
    # An in-process scheduler starts no dashboard; a client given only an
    # address knows none.
    with zelkor.Client(scheduler) as c:
        assert c.dashboard_address is None
    with zelkor.Client(scheduler, dashboard_address="http://example:1") as c:
        assert c.dashboard_address == "http://example:1"
    with zelkor.Client(tcp_scheduler.address) as c:
        assert c.dashboard_address is None


@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        ({"tls_cert": "cert.pem"}, ValueError, "tls_* args are only valid with a tls:// string address"),
        ({"tls_server_name_override": "x"}, ValueError, "tls_* args are only valid with a tls:// string address"),
        ({"connect_timeout": "5"}, TypeError, "argument 'connect_timeout': "),
        ({"dashboard_address": 1}, TypeError, "argument 'dashboard_address': "),
    ],
)
def test_argument_errors_with_a_scheduler_object(scheduler, kwargs, error, text):
    with pytest.raises(error, match="^" + re.escape(text)):
        zelkor.Client(scheduler, **kwargs)


@pytest.mark.parametrize("timeout", [-1.0, math.inf, math.nan, 1e10])
def test_connect_timeout_must_be_finite_and_in_range(tcp_scheduler, timeout):
    with pytest.raises(ValueError, match="^connect_timeout must be a finite number of seconds"):
        zelkor.Client(tcp_scheduler.address, connect_timeout=timeout)


def test_address_errors():
    with pytest.raises(ValueError, match="^tls_cert/tls_key/tls_ca_file passed with a non-tls:// address$"):
        zelkor.Client("127.0.0.1:1", tls_cert="cert.pem")
    address = "127.0.0.1:%d" % free_port()
    with pytest.raises(ConnectionError, match="^connect to %s: " % re.escape(address)):
        zelkor.Client(address)


def test_connect_timeout_text():
    silent = SilentListener()
    try:
        start = time.monotonic()
        with pytest.raises(ConnectionError) as caught:
            zelkor.Client(silent.address, connect_timeout=0.5)
        assert str(caught.value) == "connect to %s timed out after 0.5s" % silent.address
        assert 0.5 <= time.monotonic() - start < DEADLINE
    finally:
        silent.close()


def test_with_closes_and_lets_exceptions_through(scheduler):
    client = zelkor.Client(scheduler)
    with pytest.raises(KeyError):
        with client as bound:
            assert bound is client
            raise KeyError("inside")
    # Closed: sending fails with the queue's text.
    with pytest.raises(RuntimeError, match="^Failed to send: channel closed$"):
        client.submit(abs, 1)
    assert client.close() is None
    assert client.close() is None


def test_exit_checks_its_arguments(scheduler):
    with zelkor.Client(scheduler) as client:
        with pytest.raises(TypeError, match="^argument '_exc_type': 'int' object cannot be converted to 'type'$"):
            client.__exit__(1)
        assert client.__exit__(None, None, None) is False


def test_close_from_another_thread_wakes_a_waiting_result(scheduler):
    # No worker: the task never runs, so result() waits until the close.
    client = zelkor.Client(scheduler)
    future = client.submit(abs, -1)
    outcome = []

    def wait():
        try:
            future.result()
        except ConnectionError as error:
            outcome.append(str(error))

    waiter = threading.Thread(target=wait)
    waiter.start()
    time.sleep(0.2)
    client.close()
    waiter.join(timeout=DEADLINE)
    assert outcome == ["Connection to scheduler closed before %s was delivered." % future.key]
