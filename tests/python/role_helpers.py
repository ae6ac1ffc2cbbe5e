"""Small helpers for tests that run schedulers and workers in this process."""

import contextlib
import os
import socket
import time

import zelkor

DEADLINE = 30.0


def wait_until(condition, timeout=DEADLINE):
    """Polls `condition` until it holds; fails the test after `timeout` seconds."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("condition not reached in time")
        time.sleep(0.01)


def free_port():
    """A loopback port nobody listens on (free when this returns)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SilentListener:
    """A loopback listener whose accept queue is full, so that further
    connection attempts are never answered (the system drops their SYNs)."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(0)
        self.address = "127.0.0.1:%d" % self.server.getsockname()[1]
        # With a backlog of 0 one established connection fills the queue.
        self.filler = socket.create_connection(self.server.getsockname(), timeout=DEADLINE)

    def close(self):
        self.filler.close()
        self.server.close()


@contextlib.contextmanager
def workers_of(scheduler, count, **worker_options):
    """`count` workers of `scheduler`, registered before the body runs;
    afterwards the workers and the scheduler are closed and the workers'
    ends awaited, also when starting them failed."""
    workers = []
    try:
        for _ in range(count):
            workers.append(zelkor.Worker(scheduler.address, **worker_options))
        if workers:
            scheduler.wait_for_workers(count, timeout=DEADLINE)
        yield workers
    finally:
        for worker in workers:
            worker.close()
        scheduler.close()
        for worker in workers:
            worker.wait_closed()


def write_tls_material(directory, stem, names=("localhost", "127.0.0.1")):
    """A generated certificate for `names` and its key (readable by the
    owner only) in `directory`; their paths."""
    cert, key = zelkor.generate_tls_material(list(names))
    cert_path = directory / (stem + ".crt")
    key_path = directory / (stem + ".key")
    cert_path.write_text(cert)
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(key)
    return str(cert_path), str(key_path)


def tls_identity(directory, stem, names=("localhost", "127.0.0.1")):
    """The TLS options of one identity that every role shares: its
    certificate is also the one authority trusted."""
    cert, key = write_tls_material(directory, stem, names)
    return {"tls_cert": cert, "tls_key": key, "tls_ca_file": cert}
