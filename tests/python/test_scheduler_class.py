import math
import os
import re
import socket
import subprocess
import sys
import time

import pytest

import zelkor


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"tls_cert": "cert.pem"}, "tls_cert/tls_key/tls_ca_file require a tls:// address"),
        ({"tls_ca_file": "ca.pem"}, "tls_cert/tls_key/tls_ca_file require a tls:// address"),
        ({"ws_tls_ca_file": "ca.pem"}, "ws_tls_* requires ws_listen_address"),
        ({"ws_listen_address": "127.0.0.1:0"}, "ws_listen_address must start with ws:// (or wss://)"),
        ({"ws_listen_address": "WS://127.0.0.1:0"}, "ws_listen_address must start with ws:// (or wss://)"),
        # Checked although the dashboard is off: a host name is no socket address.
        (
            {"address": "127.0.0.1:0", "dashboard": False, "dashboard_address": "localhost:8787"},
            "Invalid dashboard address: invalid socket address syntax",
        ),
        ({"dashboard_address": "127.0.0.1"}, "Invalid dashboard address: invalid socket address syntax"),
        ({"dashboard_address": "127.0.0.1:65536"}, "Invalid dashboard address: invalid socket address syntax"),
        ({"dashboard_address": "[::1]"}, "Invalid dashboard address: invalid socket address syntax"),
        # Transport selection of the main address.
        (
            {"address": "tls://127.0.0.1:0"},
            "tls:// address requires at least one of tls_cert+tls_key (server role) or tls_ca_file (client role)",
        ),
        ({"address": "127.0.0.1:0", "tls_key": "key.pem"}, "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"),
        ({"address": "tls://127.0.0.1:0", "tls_ca_file": "ca.pem"}, 'TLS config: io error: open "ca.pem": No such file or directory'),
        ({"address": "ws://:0"}, "ws address: io error: address has empty host: ws://:0"),
        ({"address": "ws://h:x"}, 'ws address: io error: invalid port "x": invalid digit found in string'),
    ],
)
def test_bad_arguments_raise_value_error(kwargs, text):
    with pytest.raises(ValueError) as info:
        zelkor.Scheduler(**kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"dashboard": 1}, "argument 'dashboard': 'int' object cannot be converted to 'bool'"),
        ({"address": 8786}, "argument 'address': 'int' object cannot be converted to 'str'"),
        ({"nonsense": None}, "Scheduler() got an unexpected keyword argument 'nonsense'"),
    ],
)
def test_wrong_argument_types_raise_type_error(kwargs, text):
    with pytest.raises(TypeError) as info:
        zelkor.Scheduler(**kwargs)
    assert str(info.value) == text


def test_class_shape():
    assert zelkor.Scheduler.__module__ == "zelkor"
    assert zelkor.Scheduler.__text_signature__.startswith("(address=None, dashboard=None,")
    assert zelkor.Scheduler.wait_for_workers.__text_signature__ == "($self, count, timeout=None)"
    with pytest.raises(TypeError):

        class Sub(zelkor.Scheduler):
            pass


def test_in_process_scheduler(scheduler):
    assert scheduler.address == "inproc://0"
    assert scheduler.ws_listen_address is None
    assert scheduler.dashboard_address is None
    assert scheduler.last_active_seconds is None
    assert (scheduler.n_tasks, scheduler.total_tasks_seen, scheduler.n_workers) == (0, 0, 0)


def test_tcp_scheduler_reports_the_bound_port_and_accepts(tcp_scheduler):
    host, port = tcp_scheduler.address.rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) != 0
    # A network scheduler starts its dashboard unless told otherwise.
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+", tcp_scheduler.dashboard_address)
    socket.create_connection((host, int(port)), timeout=30).close()


def test_binding_a_port_in_use_raises_the_bind_error(tcp_scheduler):
    with pytest.raises(RuntimeError) as info:
        zelkor.Scheduler(tcp_scheduler.address)
    assert str(info.value).startswith('Io("')


def test_close_is_idempotent_and_frees_the_port():
    s = zelkor.Scheduler("127.0.0.1:0")
    address = s.address
    assert s.close() is None
    assert s.close() is None
    # Properties keep answering after close.
    assert s.address == address and s.n_workers == 0
    again = zelkor.Scheduler(address)
    assert again.address == address
    again.close()


def test_with_closes_and_lets_exceptions_through():
    with pytest.raises(KeyError):
        with zelkor.Scheduler("127.0.0.1:0") as s:
            address = s.address
            raise KeyError("body")
    zelkor.Scheduler(address).close()
    with zelkor.Scheduler() as s:
        with pytest.raises(TypeError, match="_exc_type"):
            s.__exit__(1)


def test_wait_for_workers_texts(scheduler):
    assert scheduler.wait_for_workers(0) is None
    assert scheduler.wait_for_workers(0, timeout=0) is None
    for timeout, shown in [(0, "0"), (-0.0, "0"), (0.05, "0.05"), (1e-7, "0.0000001")]:
        with pytest.raises(TimeoutError) as info:
            scheduler.wait_for_workers(1, timeout=timeout)
        assert str(info.value) == "Only 0 of 1 workers registered within %ss" % shown
    for timeout in [-1, math.nan, math.inf, -math.inf]:
        with pytest.raises(ValueError, match="^timeout must be a non-negative finite number$"):
            scheduler.wait_for_workers(1, timeout=timeout)
    with pytest.raises(OverflowError):
        scheduler.wait_for_workers(-1)
    with pytest.raises(OverflowError):
        scheduler.wait_for_workers(1, timeout=1e300)


def test_wait_for_workers_waits_for_the_deadline(scheduler):
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="within 0.2s$"):
        scheduler.wait_for_workers(1, timeout=0.2)
    assert time.monotonic() - start >= 0.2


def test_wait_for_workers_wakes_when_a_worker_registers(scheduler):
    worker = zelkor.Worker(scheduler)
    scheduler.wait_for_workers(1)
    assert scheduler.n_workers == 1
    worker.close()


def test_a_broken_sys_only_warns():
    import os
    import subprocess
    import sys

    script = "import sys, zelkor\nsys.stdlib_module_names = ['os']\nzelkor.Scheduler().close()\nprint('ok')\n"
    env = dict(os.environ, ZELKOR_LOG="zelkor::scheduler=warn", NO_COLOR="1")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr
    assert "WARN zelkor::scheduler: version snapshot of sys.modules failed: TypeError: " in done.stderr


def run_child(script, *args, **env):
    environment = {k: v for k, v in os.environ.items() if k != "ZELKOR_LOG"}
    environment.update(env)
    return subprocess.run([sys.executable, "-c", script, *args], env=environment, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("log_filter, printed", [
    (None, 1),
    ("", 1),
    ("some_library=debug", 1),
    ("garbage", 1),
    ("info", 1),  # printed by the process output, and only once
    ("zelkor::scheduler=off", 0),
    ("off", 0),
])
def test_a_bind_failure_is_printed_unless_a_directive_turns_it_down(tcp_scheduler, log_filter, printed):
    script = "import sys, zelkor\ntry:\n    zelkor.Scheduler(sys.argv[1])\nexcept RuntimeError:\n    print('refused')\n"
    env = {"NO_COLOR": "1"} if log_filter is None else {"NO_COLOR": "1", "ZELKOR_LOG": log_filter}
    done = run_child(script, tcp_scheduler.address, **env)
    assert done.stdout == "refused\n", done.stderr
    assert done.stderr.count("ERROR zelkor::scheduler: Failed to bind scheduler: Io(") == printed, done.stderr


def test_only_the_scheduler_loop_is_pinned():
    allowed = os.sched_getaffinity(0)
    if 0 not in allowed or len(allowed) < 2:
        pytest.skip("needs core 0 and one more")
    # The scheduler's loop starts its report threads, its dashboard's thread
    # and blocking-pool threads; none of them may inherit its one core.
    script = """
import os, zelkor
s = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
w = zelkor.Worker(s.address)
with zelkor.Client(s.address) as c:
    assert c.submit(len, "abc").result(timeout=30) == 3
pinned = [t for t in os.listdir("/proc/self/task") if os.sched_getaffinity(int(t)) == {0}]
print(len(pinned), len(os.listdir("/proc/self/task")))
w.close()
s.close()
"""
    done = run_child(script, ZELKOR_SCHEDULER_CORE="0")
    assert done.returncode == 0, done.stderr
    pinned, threads = map(int, done.stdout.split())
    assert pinned == 1 and threads > 3, done.stdout
