"""Small helpers for tests that run schedulers and workers in this process."""

import socket
import time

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
