import gc
import os
import socket
import threading
import time

import pytest

import zelkor
from role_helpers import DEADLINE, SilentListener, free_port, wait_until

SPILL_KEYS = [
    "spill_count",
    "spill_bytes",
    "serialize_ns",
    "compress_ns",
    "write_ns",
    "fsync_ns",
    "unspill_count",
    "unspill_bytes",
    "read_ns",
    "decompress_ns",
    "deserialize_ns",
]


def port_of(address):
    return int(address.rsplit(":", 1)[1])


@pytest.mark.parametrize(
    "scheduler_address, kwargs, text",
    [
        ("tls://127.0.0.1:1", {}, "scheduler (tls://) and listen_address (tcp) must use the same scheme"),
        (
            "127.0.0.1:1",
            {"listen_address": "tls://127.0.0.1:0"},
            "scheduler (tcp) and listen_address (tls://) must use the same scheme",
        ),
        # Shorter than the prefix: a plain address.
        ("tls://127.0.0.1:1", {"listen_address": "tls:/"}, "scheduler (tls://) and listen_address (tcp) must use the same scheme"),
        # The scheme test looks at "tls://" only.
        ("ws://", {}, "ws address: io error: address has empty host: ws://"),
        ("wss://h:65536", {}, 'ws address: io error: invalid port "65536": number too large to fit in target type'),
        # Transport selection, in the order of its checks.
        (
            "tls://127.0.0.1:1",
            {"listen_address": "tls://127.0.0.1:0"},
            "tls:// address requires at least one of tls_cert+tls_key (server role) or tls_ca_file (client role)",
        ),
        (
            "tls://127.0.0.1:1",
            {"listen_address": "tls://127.0.0.1:0", "tls_ca_file": "ca.pem"},
            'TLS config: io error: open "ca.pem": No such file or directory',
        ),
        ("ws://127.0.0.1:1", {"tls_server_name_override": "x"}, "tls_server_name_override requires a tls:// address"),
        ("127.0.0.1:1", {"tls_server_name_override": "x"}, "tls_server_name_override requires a tls:// address"),
        ("127.0.0.1:1", {"tls_ca_file": "ca.pem"}, "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"),
        # A scheme in capitals is no scheme.
        ("TLS://127.0.0.1:1", {"tls_cert": "c.pem"}, "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"),
        # connect_timeout must allow a deadline.
        ("127.0.0.1:1", {"connect_timeout": -0.5}, "connect_timeout must be a non-negative finite number of seconds below 2^64"),
        ("127.0.0.1:1", {"connect_timeout": float("nan")}, "connect_timeout must be a non-negative finite number of seconds below 2^64"),
        ("127.0.0.1:1", {"connect_timeout": float("inf")}, "connect_timeout must be a non-negative finite number of seconds below 2^64"),
        ("127.0.0.1:1", {"connect_timeout": 2.0**64}, "connect_timeout must be a non-negative finite number of seconds below 2^64"),
    ],
)
def test_bad_network_arguments_raise_value_error(scheduler_address, kwargs, text):
    with pytest.raises(ValueError) as info:
        zelkor.Worker(scheduler_address, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("name", ["tls_cert", "tls_key", "tls_ca_file", "tls_server_name_override"])
def test_tls_arguments_are_refused_in_process(scheduler, name):
    with pytest.raises(ValueError, match="^TLS args have no effect for in-process workers$"):
        zelkor.Worker(scheduler, **{name: "x"})


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((42,), {}, TypeError, "scheduler must be a Scheduler object or a string address"),
        ((None,), {}, TypeError, "scheduler must be a Scheduler object or a string address"),
        (("127.0.0.1:1",), {"connect_timeout": "3"}, TypeError, "argument 'connect_timeout': must be real number, not str"),
        (("127.0.0.1:1",), {"listen_address": 1}, TypeError, "argument 'listen_address': 'int' object cannot be converted to 'str'"),
        (("127.0.0.1:1",), {"nthreads": -1}, OverflowError, None),
        (("127.0.0.1:1",), {"memory_limit": 2**64}, OverflowError, None),
        ((), {}, TypeError, "Worker() missing required argument 'scheduler' (pos 1)"),
    ],
)
def test_wrong_argument_types(args, kwargs, error, text):
    with pytest.raises(error) as info:
        zelkor.Worker(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_in_process_worker_properties_and_lifecycle(scheduler, tmp_path):
    # spill_dir is accepted in process; without a memory limit nothing is made.
    worker = zelkor.Worker(scheduler, nthreads=2, spill_dir=str(tmp_path), connect_timeout=3)
    assert worker.address.startswith("inproc://") and worker.address != scheduler.address
    scheduler.wait_for_workers(1, timeout=DEADLINE)
    assert worker.data_keys == [] and worker.spilled_keys == []
    assert (worker.memory_used, worker.pause_count, worker.paused) == (0, 0, False)
    assert (worker.ready_count, worker.executing_count, worker.waiting_on_disk_count) == (0, 0, 0)
    assert worker.memory_limit is None and worker.spill_directory is None
    assert worker.spill_metrics == dict.fromkeys(SPILL_KEYS, 0)
    assert list(worker.spill_metrics) == SPILL_KEYS
    assert worker.transfer_metrics == {"recv_count": 0, "recv_bytes": 0, "recv_ns": 0, "deserialize_ns": 0}
    assert os.listdir(tmp_path) == []

    # close leaves an in-process worker running; it ends with its scheduler.
    assert worker.close() is None
    assert scheduler.n_workers == 1
    scheduler.close()
    worker.join()
    worker.wait_closed()
    assert worker.join() is None
    # The state stays readable.
    assert worker.data_keys == []


@pytest.mark.parametrize("limit", [0, None])
def test_no_memory_limit_means_no_spill_directory(scheduler, tmp_path, limit):
    worker = zelkor.Worker(scheduler, memory_limit=limit, spill_dir=str(tmp_path))
    assert worker.memory_limit is None and worker.spill_directory is None
    assert os.listdir(tmp_path) == []


def test_memory_limit_sets_up_the_spill_directory_before_returning(scheduler, tmp_path):
    worker = zelkor.Worker(scheduler, memory_limit=10**9, spill_dir=str(tmp_path))
    assert worker.memory_limit == 10**9
    assert worker.spill_directory.startswith(str(tmp_path))
    assert os.path.isdir(worker.spill_directory)
    directory = worker.spill_directory
    scheduler.wait_for_workers(1, timeout=DEADLINE)
    scheduler.close()
    worker.wait_closed()
    # The worker removes its spill directory when it ends.
    assert not os.path.exists(directory)


def test_network_workers_report_their_bound_ports(tcp_scheduler):
    first = zelkor.Worker(tcp_scheduler.address)
    second = zelkor.Worker(tcp_scheduler.address, listen_address="127.0.0.1:0", connect_timeout=10)
    ports = {port_of(first.address), port_of(second.address)}
    assert len(ports) == 2 and 0 not in ports
    tcp_scheduler.wait_for_workers(2, timeout=DEADLINE)
    for worker in (first, second):
        worker.close()
        assert worker.close() is None
        assert worker.join() is None
    wait_until(lambda: tcp_scheduler.n_workers == 0)


def test_in_process_worker_on_a_network_scheduler_has_its_bound_address(tcp_scheduler):
    worker = zelkor.Worker(tcp_scheduler)
    assert worker.address.startswith("127.0.0.1:") and port_of(worker.address) != 0
    socket.create_connection(("127.0.0.1", port_of(worker.address)), timeout=DEADLINE).close()
    tcp_scheduler.wait_for_workers(1, timeout=DEADLINE)


def test_dropping_a_network_worker_stops_it(tcp_scheduler):
    worker = zelkor.Worker(tcp_scheduler.address)
    tcp_scheduler.wait_for_workers(1, timeout=DEADLINE)
    del worker
    gc.collect()
    wait_until(lambda: tcp_scheduler.n_workers == 0)


def test_with_closes_a_network_worker_and_lets_exceptions_through(tcp_scheduler):
    with pytest.raises(KeyError):
        with zelkor.Worker(tcp_scheduler.address) as worker:
            assert isinstance(worker, zelkor.Worker)
            tcp_scheduler.wait_for_workers(1, timeout=DEADLINE)
            raise KeyError("body")
    wait_until(lambda: tcp_scheduler.n_workers == 0)


@pytest.mark.parametrize("network", [True, False], ids=["tcp", "in-process"])
@pytest.mark.parametrize("order", ["wcs", "wsc", "cws", "csw", "swc", "scw"])
def test_closing_the_roles_in_any_order_reports_no_lost_worker(order, network, capfd):
    """A worker its owner closes tells the scheduler first: nothing is lost,
    whichever role closes first (w worker, s scheduler, c client)."""
    scheduler = zelkor.Scheduler("127.0.0.1:0", dashboard=False) if network else zelkor.Scheduler()
    target = scheduler.address if network else scheduler
    worker = zelkor.Worker(target)
    client = zelkor.Client(target)
    assert client.submit(sum, [1, 2]).result(timeout=DEADLINE) == 3
    for role in order:
        if role == "w":
            worker.close()
            if network and "s" not in order[: order.index("w")]:
                # Its departure handled: a lost worker would have been reported by now.
                wait_until(lambda: scheduler.n_workers == 0)
        elif role == "s":
            scheduler.close()
        else:
            client.close()
    worker.join()
    told = capfd.readouterr().err
    assert "ZELKOR_WORKER_LOST" not in told and "unexpectedly" not in told, told


def test_network_worker_ends_when_its_scheduler_closes():
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    worker = zelkor.Worker(scheduler.address)
    scheduler.wait_for_workers(1, timeout=DEADLINE)
    scheduler.close()
    worker.wait_closed()
    worker.wait_closed()
    worker.close()


def test_a_closed_port_fails_at_once():
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^Failed to start worker$"):
        zelkor.Worker("127.0.0.1:%d" % free_port(), connect_timeout=600)
    assert time.monotonic() - start < DEADLINE


def test_a_scheduler_that_never_answers_fails_after_connect_timeout():
    silent = SilentListener()
    try:
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="^Failed to start worker$"):
            zelkor.Worker(silent.address, connect_timeout=0.5)
        elapsed = time.monotonic() - start
        assert 0.5 <= elapsed < DEADLINE
    finally:
        silent.close()


def test_a_listen_address_in_use_fails(tcp_scheduler):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(RuntimeError, match="^Failed to start worker$"):
            zelkor.Worker(tcp_scheduler.address, listen_address="127.0.0.1:%d" % taken.getsockname()[1])
    assert tcp_scheduler.n_workers == 0


def test_calls_while_join_holds_the_worker_are_refused(scheduler):
    worker = zelkor.Worker(scheduler)
    joining = threading.Thread(target=worker.join)
    joining.start()
    try:

        def refused(call, text):
            try:
                call()
            except RuntimeError as error:
                assert str(error) == text
                return True
            return False

        # Reads succeed until join holds the object, then fail at once.
        wait_until(lambda: refused(lambda: worker.paused, "Already mutably borrowed"))
        assert refused(lambda: worker.address, "Already mutably borrowed")
        assert refused(worker.close, "Already borrowed")
    finally:
        scheduler.close()
        joining.join(timeout=DEADLINE)
    assert not joining.is_alive()


START_FAILURES = """
import socket, sys
import zelkor
from role_helpers import SilentListener, free_port

silent = SilentListener()
for address, kwargs in [
    (silent.address, {"connect_timeout": 0.5}),
    ("127.0.0.1:%d" % free_port(), {}),
]:
    try:
        zelkor.Worker(address, **kwargs)
    except RuntimeError:
        pass
scheduler = zelkor.Scheduler("127.0.0.1:0")
with socket.socket() as taken:
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        zelkor.Worker(scheduler.address, listen_address="127.0.0.1:%d" % taken.getsockname()[1])
    except RuntimeError:
        pass
worker = zelkor.Worker(scheduler.address)
worker.close()
print("SILENT", silent.address, flush=True)
"""


def test_start_failures_and_shutdown_are_logged(tmp_path):
    import subprocess
    import sys

    env = dict(os.environ, ZELKOR_LOG="zelkor::worker=debug", NO_COLOR="1")
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    done = subprocess.run(
        [sys.executable, "-c", START_FAILURES], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    silent = done.stdout.split("SILENT ")[1].strip()
    lines = [line.split("zelkor::worker: ", 1)[1] for line in done.stderr.splitlines() if "zelkor::worker: " in line]
    assert lines[0] == "Timed out connecting to scheduler at %s after 0.5s" % silent
    assert lines[1].startswith('Failed to connect to scheduler: Io("')
    assert lines[2].startswith('Failed to bind worker listener: Io("')
    assert lines[3:] == ["Worker received shutdown signal"]


def test_a_worker_reports_the_dump_its_predecessor_left(tcp_scheduler, tmp_path, monkeypatch):
    monkeypatch.setenv("ZELKOR_DEATH_DUMP_DIR", str(tmp_path))
    address = "127.0.0.1:%d" % free_port()
    dump = tmp_path / "zelkor-worker-sigterm-1.json"
    dump.write_text('{"worker":"%s","timestamp_ns":%d}' % (address, time.time_ns() - 10**9))
    worker = zelkor.Worker(tcp_scheduler.address, listen_address=address)
    assert worker.address == address
    tcp_scheduler.wait_for_workers(1, timeout=DEADLINE)
    # Taken (and deleted) by the worker before it registered.
    assert not dump.exists()
    worker.close()


def test_a_worker_restarted_on_a_new_port_reports_its_predecessors_death(tcp_scheduler, tmp_path, capfd):
    import json
    import signal

    from process_cluster import WORKER_SCRIPT, Child, child_env

    env = dict(child_env(), ZELKOR_DEATH_DUMP_DIR=str(tmp_path))
    first = Child(WORKER_SCRIPT, [tcp_scheduler.address, "1"], env, 60)
    tcp_scheduler.wait_for_workers(1, timeout=DEADLINE)
    # A task done means the worker's loops run, its SIGTERM loop among them.
    with zelkor.Client(tcp_scheduler.address) as client:
        assert client.submit(len, "ab").result(timeout=DEADLINE) == 2
    first.signal(signal.SIGTERM)
    first.wait(DEADLINE)
    [dump] = list(tmp_path.iterdir())
    assert json.loads(dump.read_text())["worker"] == first.address
    wait_until(lambda: tcp_scheduler.n_workers == 0)

    # The new worker listens on another port of the system's choice.
    second = Child(WORKER_SCRIPT, [tcp_scheduler.address, "1"], env, 60)
    try:
        assert second.address != first.address
        tcp_scheduler.wait_for_workers(1, timeout=DEADLINE)
        assert not dump.exists()
        line = "ZELKOR_WORKER_PRIOR_DEATH Worker %s restarted after a prior-incarnation death dump: " % second.address
        # The scheduler's thread may print the line just after the worker counts as joined.
        seen = []
        wait_until(lambda: seen.append(capfd.readouterr().err) or line in "".join(seen))
        err = "".join(seen)
        reported = json.loads(err.split(line, 1)[1].splitlines()[0])
        assert reported["worker"] == first.address
    finally:
        second.kill()


def test_a_worker_on_a_closed_scheduler_object_fails():
    scheduler = zelkor.Scheduler()
    scheduler.close()
    with pytest.raises(RuntimeError, match="^Failed to start worker$"):
        zelkor.Worker(scheduler)


SPILL_SWITCHES_SCRIPT = """
import json, os, sys, time
import zelkor

s = zelkor.Scheduler()
w = zelkor.Worker(s, memory_limit=10**10, spill_dir=sys.argv[1])
c = zelkor.Client(s)

def spilled(n):
    end = time.monotonic() + 30
    while w.spill_metrics["spill_count"] < n:
        assert time.monotonic() < end, w.spill_metrics
        time.sleep(0.02)
    return dict(w.spill_metrics)

held = [c.submit(bytes, 4_000_000, key="zeros-1")]
first = spilled(1)
# Switched on in the running worker's process, without a restart.
os.environ["ZELKOR_SPILL_FSYNC"] = "1"
os.environ["ZELKOR_SPILL_NO_COMPRESS"] = "1"
held.append(c.submit(bytes, 4_000_000, key="zeros-2"))
second = spilled(2)
sizes = {name.split("_")[0]: os.path.getsize(os.path.join(w.spill_directory, name))
         for name in os.listdir(w.spill_directory) if name.endswith(".spill")}
print(json.dumps({"first": first["fsync_ns"], "second": second["fsync_ns"], "sizes": sizes}))
c.close()
s.close()
w.wait_closed()
"""


def test_spill_switches_are_read_at_each_spill(tmp_path):
    import json
    import subprocess
    import sys

    from process_cluster import child_env

    # Any managed value is over the spill line; the process stays far below
    # the limit, so the worker never pauses.
    env = dict(child_env(), ZELKOR_SPILL_FRACTION="0.000001", ZELKOR_SPILL_TARGET_FRACTION="0.0000005")
    env.pop("ZELKOR_SPILL_FSYNC", None)
    env.pop("ZELKOR_SPILL_NO_COMPRESS", None)
    env.pop("ZELKOR_NO_COMPRESS", None)
    done = subprocess.run([sys.executable, "-c", SPILL_SWITCHES_SCRIPT, str(tmp_path)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    # A data sync of 4 MB takes far longer than the clock readings around
    # the sync that was not done.
    assert report["second"] - report["first"] > report["first"], report
    # The second value went to disk uncompressed.
    assert max(report["sizes"].values()) >= 4_000_000, report
