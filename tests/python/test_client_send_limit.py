"""The scheduler's limit on sends to a client is a limit on a send that makes
no progress: a client that reads slowly but steadily gets its large result,
one that stops reading is dropped. The client reaches the scheduler (in a
process of its own, so that its limit can be set low) through a proxy in
this process that paces what the client is sent."""

import os
import socket
import subprocess
import sys
import threading
import time

import zelkor
from process_cluster import child_env, read_address
from role_helpers import DEADLINE, wait_until

LIMIT = "500ms"
RESULT_BYTES = 8_000_000

SCHEDULER_SCRIPT = """
import sys
import zelkor
s = zelkor.Scheduler("127.0.0.1:0")
w = zelkor.Worker(s.address)
s.wait_for_workers(1, timeout=30)
print(s.address, flush=True)
sys.stdin.read()
w.close()
s.close()
"""


class PacedProxy:
    """Forwards one client connection to `upstream`; what comes back goes to
    the client in 16 KiB pieces every 4 ms (about 4 MB/s), or not at all
    once `stall_at` bytes have gone. Its own receive buffer is small, so the
    scheduler's send waits on the pace rather than on the kernel."""

    PIECE = 16384
    PAUSE = 0.004

    def __init__(self, upstream):
        self.upstream = upstream
        self.stalled = threading.Event()
        self.closed = threading.Event()
        self.forwarded = 0
        self.stall_at = None
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.sockets = [self.listener]
        self.threads = [threading.Thread(target=self.serve, daemon=True)]
        self.threads[0].start()

    def serve(self):
        self.listener.settimeout(DEADLINE)
        client, _ = self.listener.accept()
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        host, port = self.upstream.rsplit(":", 1)
        server.connect((host, int(port)))
        self.sockets += [client, server]
        for source, sink, paced in ((client, server, False), (server, client, True)):
            thread = threading.Thread(target=self.pump, args=(source, sink, paced), daemon=True)
            thread.start()
            self.threads.append(thread)

    def pump(self, source, sink, paced):
        try:
            while not self.closed.is_set():
                if paced and self.stalled.is_set():
                    time.sleep(0.01)
                    continue
                data = source.recv(self.PIECE)
                if not data:
                    break
                sink.sendall(data)
                if paced:
                    self.forwarded += len(data)
                    if self.stall_at is not None and self.forwarded >= self.stall_at:
                        self.stalled.set()
                    time.sleep(self.PAUSE)
        except OSError:
            pass

    def close(self):
        self.closed.set()
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in self.threads:
            t.join(DEADLINE)


def make_bytes(n):
    return os.urandom(n)


def fetch_quietly(future):
    try:
        future.result(timeout=DEADLINE)
    except Exception:  # the client is dropped while it waits
        pass


def test_a_slow_reader_gets_its_result_and_a_stopped_one_is_dropped(tmp_path):
    errors = tmp_path / "scheduler.err"
    env = dict(child_env(), ZELKOR_WORKER_SEND_TIMEOUT=LIMIT, ZELKOR_LOG="client=warn", NO_COLOR="1")
    with open(errors, "w") as err:
        scheduler = subprocess.Popen([sys.executable, "-c", SCHEDULER_SCRIPT], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=err, env=env, text=True, start_new_session=True)
    proxies = []
    try:
        address = read_address(scheduler, 60)

        # Slow but steady: the result takes about two seconds to cross, four
        # times the limit, and arrives whole.
        slow = PacedProxy(address)
        proxies.append(slow)
        with zelkor.Client(slow.address) as client:
            started = time.monotonic()
            result = client.submit(make_bytes, RESULT_BYTES).result(timeout=DEADLINE)
            assert len(result) == RESULT_BYTES
            assert time.monotonic() - started > 1.0
        assert "timed out" not in errors.read_text()

        # Stopped: the reader stops a megabyte into the result, the send
        # stalls once the buffers are full, and the client is dropped after
        # the limit with the usual warning.
        stopped = PacedProxy(address)
        proxies.append(stopped)
        client = zelkor.Client(stopped.address)
        fetching = None
        try:
            stopped.stall_at = stopped.forwarded + 1_000_000
            future = client.submit(make_bytes, RESULT_BYTES, key="held-result")
            fetching = threading.Thread(target=fetch_quietly, args=(future,), daemon=True)
            fetching.start()
            wait_until(lambda: "timed out after 500ms (lost " in errors.read_text())
            text = errors.read_text()
            assert "WARN client: send_batch to client " in text, text
        finally:
            stopped.close()
            client.close()
            if fetching is not None:
                fetching.join(DEADLINE)
    finally:
        for proxy in proxies:
            proxy.close()
        scheduler.stdin.close()
        try:
            scheduler.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            scheduler.kill()
            scheduler.wait(DEADLINE)
        scheduler.stdout.close()
