"""Client methods that act on the whole cluster, end to end in this process:
scatter, restart, close_worker, dump_state, get_scheduler_state and the
notebook card."""

import re
import socket
import threading
import time

import pytest

import zelkor
from role_helpers import DEADLINE, wait_until

CALLS = []


def inc(x):
    return x + 1


def counted_inc(x):
    CALLS.append(x)
    return x + 1


@pytest.fixture
def cluster():
    """An in-process scheduler with two one-thread workers and a client."""
    scheduler = zelkor.Scheduler()
    workers = [zelkor.Worker(scheduler, nthreads=1) for _ in range(2)]
    scheduler.wait_for_workers(2, timeout=DEADLINE)
    client = zelkor.Client(scheduler)
    yield scheduler, workers, client
    client.close()
    scheduler.close()
    for worker in workers:
        worker.join()


def client_number(client):
    return re.search(r'id="client-(\d+)"', repr(client)).group(1)


def task_rows(client, keys):
    return {row["key"]: row for row in client.get_scheduler_state(keys)["tasks"]}


def test_scatter_list_alternates_over_workers_in_address_order(cluster):
    scheduler, workers, client = cluster
    n = client_number(client)
    values = [1, "two", {"three": [3]}]
    futures = client.scatter(values)
    assert [f.key for f in futures] == ["scatter-%s-%d" % (n, i) for i in (1, 2, 3)]
    assert client.gather(futures) == values
    smaller, larger = sorted(w.address.encode() for w in workers)
    rows = task_rows(client, [f.key for f in futures])
    holders = [rows[f.key]["who_has"] for f in futures]
    assert holders == [[smaller.decode()], [larger.decode()], [smaller.decode()]]
    # The key counter is shared with submit.
    assert client.submit(inc, 1).key == "inc-%s-4" % n


def test_scatter_to_named_workers(cluster):
    _, workers, client = cluster
    target = workers[1].address
    futures = client.scatter([1, 2], workers=[target, target])
    assert client.gather(futures) == [1, 2]
    rows = task_rows(client, [f.key for f in futures])
    assert [rows[f.key]["who_has"] for f in futures] == [[target], [target]]
    # The scheduler refuses a worker it does not know; the futures carry it.
    (lost,) = client.scatter([3], workers=["inproc://nobody"])
    with pytest.raises(RuntimeError) as info:
        lost.result(timeout=DEADLINE)
    assert str(info.value) == 'Unknown scatter workers: ["inproc://nobody"]'


def test_scatter_dict_single_value_and_empty_inputs(cluster):
    _, _, client = cluster
    scattered = client.scatter({1: 10, "b": (2, 3)})
    assert list(scattered) == [1, "b"]
    assert [scattered[k].key for k in scattered] == ["1", "b"]
    assert scattered[1].result() == 10 and scattered["b"].result() == (2, 3)

    class Items(list):
        pass

    for value in [(4, 5), Items([6]), {7}]:
        single = client.scatter(value)
        assert isinstance(single, zelkor.Future)
        assert single.result() == value
    assert client.scatter([]) == [] and client.scatter({}) == {}
    assert client.scatter([8], hash=True)[0].result() == 8


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"broadcast": True, "timeout": 5}, NotImplementedError, "Client.scatter does not support broadcast, timeout yet"),
        ({"direct": False}, NotImplementedError, "Client.scatter does not support direct yet"),
        ({"asynchronous": False, "foo": 1}, NotImplementedError, "Client.scatter does not support asynchronous yet"),
        ({"foo": 1}, TypeError, "scatter() got an unexpected keyword argument 'foo'"),
        ({"hash": 1}, TypeError, "argument 'hash': 'int' object cannot be converted to 'bool'"),
        ({"broadcast": None}, TypeError, "argument 'broadcast': 'NoneType' object cannot be converted to 'bool'"),
        ({"workers": "w"}, TypeError, None),
    ],
)
def test_scatter_refuses_options_before_taking_values(cluster, kwargs, text, error):
    _, _, client = cluster
    with pytest.raises(error) as info:
        client.scatter([1], **kwargs)
    if text is not None:
        assert str(info.value) == text
    # Nothing was numbered.
    assert client.scatter(2).key == "scatter-%s-1" % client_number(client)


def test_scatter_refuses_repeated_existing_and_unpicklable_values(cluster):
    _, _, client = cluster
    n = client_number(client)
    with pytest.raises(RuntimeError) as info:
        client.scatter({1: "a", "1": "b", "x": 1})
    assert str(info.value) == 'Cannot scatter duplicate keys: ["1"]'

    kept = client.scatter({"x": 1})
    assert kept["x"].result() == 1
    with pytest.raises(RuntimeError) as info:
        client.scatter({"y": 2, "x": 3})
    assert str(info.value) == 'Cannot scatter to existing keys: ["x"]'

    # A value that cannot be pickled fails the call; nothing is sent.
    with pytest.raises(TypeError, match="cannot pickle"):
        client.scatter([5, threading.Lock()])
    taken = ["scatter-%s-%d" % (n, i) for i in (2, 3)]
    assert task_rows(client, ["y"] + taken) == {}
    assert client.scatter(6).key == "scatter-%s-4" % n


def test_restart_cancels_older_futures_and_recomputes(cluster):
    _, _, client = cluster
    CALLS.clear()
    before = client.submit(counted_inc, 1, key="k")
    assert before.result() == 2
    assert client.restart() is None
    with pytest.raises(zelkor.CancelledError) as info:
        before.result()
    assert str(info.value) == "Future k was cancelled by client.restart()"
    assert client.get_scheduler_state()["tasks"] == []
    again = client.submit(counted_inc, 1, key="k")
    assert again.result() == 2
    assert CALLS == [1, 1]

    with pytest.raises(TypeError, match="argument 'timeout'"):
        client.restart(timeout=None)
    with pytest.raises(ValueError, match="timeout must be a finite number of seconds"):
        client.restart(timeout=float("nan"))


def test_close_worker_lowers_the_count(cluster):
    scheduler, workers, client = cluster
    assert client.close_worker("inproc://nobody", "no such worker") is None
    assert client.close_worker(workers[0].address, "test") is None
    wait_until(lambda: scheduler.n_workers == 1)
    assert [w["address"] for w in client.get_scheduler_state(workers=True)["workers"]] == [workers[1].address]


def test_dump_state_texts(scheduler):
    client = zelkor.Client(scheduler)
    assert client.dump_state() == "=== Scheduler State ===\nWorkers: 0  Clients: 1  Tasks: 0\n"
    workers = [zelkor.Worker(scheduler, nthreads=1) for _ in range(2)]
    scheduler.wait_for_workers(2, timeout=DEADLINE)
    first, second = sorted(w.address for w in workers)
    scattered = client.scatter({"b": 1, "a": 2})
    assert [scattered[k].result() for k in ("b", "a")] == [1, 2]
    wait_until(lambda: "--- Memory" in client.dump_state())
    assert client.dump_state() == (
        "=== Scheduler State ===\nWorkers: 2  Clients: 1  Tasks: 2\n"
        "\n--- Workers ---\n%s: processing=0 has=1\n%s: processing=0 has=1\n"
        "\n--- Memory (2) ---\na, b\n" % (first, second)
    )
    client.close()


def test_scheduler_state_shapes(cluster):
    _, workers, client = cluster
    future = client.scatter({"s": [1, 2]})["s"]
    future.result()
    empty = client.get_scheduler_state()
    assert list(empty) == ["tasks", "workers"] and empty["workers"] == []
    assert client.get_scheduler_state(workers=False)["workers"] == []
    assert client.get_scheduler_state(["unknown"])["tasks"] == []
    assert client.get_scheduler_state([])["tasks"] == empty["tasks"]

    (task,) = client.get_scheduler_state(["s"])["tasks"]
    assert list(task) == [
        "key", "state", "who_wants", "who_has", "waiters", "dependencies", "dependents", "processing_on", "nbytes",
    ]
    assert task["key"] == "s" and task["state"] == "Memory"
    assert task["who_wants"] == ["client-%s" % client_number(client)]
    assert task["processing_on"] is None and isinstance(task["nbytes"], int) and task["nbytes"] > 0

    rows = client.get_scheduler_state(workers=True)["workers"]
    assert sorted(w["address"] for w in rows) == sorted(w.address for w in workers)
    assert list(rows[0]) == [
        "address", "processing", "has_what", "nthreads", "cpu_percent", "memory_total", "memory_used",
        "data_count", "spilled_count", "spilled_bytes", "executing_count", "last_seen_secs",
    ]
    for row in rows:
        assert row["nthreads"] == 1
        assert isinstance(row["cpu_percent"], float) and isinstance(row["last_seen_secs"], float)
    assert sorted(k for row in rows for k in row["has_what"]) == ["s"]
    with pytest.raises(TypeError):
        client.get_scheduler_state("s")
    with pytest.raises(TypeError):
        client.get_scheduler_state(workers=1)


def test_html_card_with_figures_and_escaped_dashboard(cluster):
    scheduler, _, client = cluster
    card = client._repr_html_()
    assert card.startswith('<div class="zelkor-client-card"')
    assert 'title="%s"' % scheduler.address in card
    assert ">2</span>" in card and "Workers</span>" in card and "Cores</span>" in card
    assert "zelkor-client-dashboard-button" not in card  # an in-process scheduler has no dashboard

    other = zelkor.Client(scheduler, dashboard_address="http://h/?a=1&b=<'2'>")
    card = other._repr_html_()
    assert 'href="http://h/?a=1&amp;b=&lt;&#39;2&#39;&gt;"' in card
    other.close()
    # A closed client answers at once, without figures.
    start = time.monotonic()
    card = other._repr_html_()
    assert time.monotonic() - start < 0.5
    assert "zelkor-client-stats" not in card and 'title="%s"' % scheduler.address in card


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.scatter([1]),
        lambda c: c.restart(),
        lambda c: c.close_worker("inproc://w", "r"),
        lambda c: c.dump_state(),
        lambda c: c.get_scheduler_state(),
    ],
    ids=["scatter", "restart", "close_worker", "dump_state", "get_scheduler_state"],
)
def test_methods_of_a_closed_client_raise_the_queue_text(scheduler, call):
    client = zelkor.Client(scheduler)
    client.close()
    with pytest.raises(RuntimeError) as info:
        call(client)
    assert str(info.value) == "Failed to send: channel closed"


LOST_CALLS = {
    "get_scheduler_state": (lambda c: c.get_scheduler_state(), "query completed"),
    "dump_state": (lambda c: c.dump_state(), "query completed"),
    "restart": (lambda c: c.restart(), "restart completed"),
    "scatter": (lambda c: c.scatter([1]), "scatter completed"),
    "submit": (lambda c: c.submit(inc, 1), "the tasks were submitted"),
    "map": (lambda c: c.map(inc, [1, 2]), "the tasks were submitted"),
    "submit_tasks": (lambda c: c.submit_tasks([("t", inc, (1,), None, [])], ["t"]), "the tasks were submitted"),
    "close_worker": (lambda c: c.close_worker("127.0.0.1:1", "r"), "close_worker was sent"),
}


def test_calls_after_the_scheduler_is_lost_raise_connection_error_at_the_call():
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    client = zelkor.Client(scheduler.address)
    try:
        pending = client.submit(inc, 1)  # no worker: never runs
        scheduler.close()
        with pytest.raises(ConnectionError):
            pending.result(timeout=DEADLINE)
        # Either end of the connection may notice the closed scheduler first: the receive
        # ("scheduler recv ended") or, on a loaded machine, the next send ("scheduler send
        # failed: ... Connection reset by peer"). Both are true reasons.
        for name, (call, fixed) in LOST_CALLS.items():
            start = time.monotonic()
            with pytest.raises(ConnectionError) as info:
                call(client)
            assert time.monotonic() - start < DEADLINE, name
            text = str(info.value)
            assert re.fullmatch(
                re.escape("Connection to scheduler closed before %s (" % fixed)
                + r"scheduler (recv ended|send failed): .+\)\.", text), (name, text)
    finally:
        client.close()
        scheduler.close()


class SilentScheduler:
    """Accepts one connection and reads everything, answering nothing.
    `registered` is set by the first bytes read, `spoke_again` by any later
    ones; once `hang_up_on_next` is set, the next bytes read make it close
    the connection, and `hang_up` closes it at once."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.server.settimeout(DEADLINE)
        self.address = "127.0.0.1:%d" % self.server.getsockname()[1]
        self.registered = threading.Event()
        self.spoke_again = threading.Event()
        self.hang_up_on_next = threading.Event()
        self.conn = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        conn.settimeout(DEADLINE)
        self.conn = conn
        with conn:
            try:
                while conn.recv(65536):
                    if self.hang_up_on_next.is_set():
                        return
                    if self.registered.is_set():
                        self.spoke_again.set()
                    self.registered.set()
            except OSError:
                return

    def hang_up(self):
        self.conn.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.server.close()
        self.thread.join(DEADLINE)


def test_html_card_degrades_when_the_scheduler_does_not_answer():
    silent = SilentScheduler()
    client = zelkor.Client(silent.address, connect_timeout=DEADLINE)
    start = time.monotonic()
    card = client._repr_html_()
    elapsed = time.monotonic() - start
    assert 0.9 <= elapsed < DEADLINE
    assert "zelkor-client-stats" not in card
    assert card.endswith(">%s</code></div></div>" % silent.address)
    client.close()
    silent.close()


@pytest.mark.parametrize(
    "call, fixed",
    [
        (lambda c: c.restart(timeout=DEADLINE), "Connection to scheduler closed before restart completed"),
        (lambda c: c.dump_state(), "Connection to scheduler closed before query completed"),
        (lambda c: c.get_scheduler_state(), "Connection to scheduler closed before query completed"),
    ],
    ids=["restart", "dump_state", "get_scheduler_state"],
)
def test_waits_end_when_the_connection_is_lost(call, fixed):
    silent = SilentScheduler()
    client = zelkor.Client(silent.address, connect_timeout=DEADLINE)
    assert silent.registered.wait(DEADLINE)
    silent.hang_up_on_next.set()
    start = time.monotonic()
    with pytest.raises(ConnectionError) as info:
        call(client)
    assert time.monotonic() - start < DEADLINE
    assert re.fullmatch(re.escape(fixed) + r" \(scheduler recv ended: .+\)\.", str(info.value)), str(info.value)
    client.close()
    silent.close()


@pytest.mark.parametrize(
    "method, refused, allowed",
    [
        # A query holds the client shared: only calls that need it alone fail.
        ("dump_state", ("scatter", "Already borrowed"), "scheduler_address"),
        # A restart holds it alone: reads fail too.
        ("restart", ("dump_state", "Already mutably borrowed"), None),
    ],
)
def test_waiting_calls_hold_the_client(method, refused, allowed):
    silent = SilentScheduler()
    client = zelkor.Client(silent.address, connect_timeout=DEADLINE)
    assert silent.registered.wait(DEADLINE)
    errors = []

    def waiting_call():
        try:
            getattr(client, method)()
        except ConnectionError as e:
            errors.append(e)

    waiter = threading.Thread(target=waiting_call)
    waiter.start()
    assert silent.spoke_again.wait(DEADLINE)  # the request is out, the call waits
    name, text = refused
    with pytest.raises(RuntimeError) as info:
        getattr(client, name)([1]) if name == "scatter" else getattr(client, name)()
    assert str(info.value) == text
    if allowed is not None:
        assert getattr(client, allowed) == silent.address
    silent.hang_up()
    waiter.join(DEADLINE)
    assert len(errors) == 1
    client.close()
    silent.close()
