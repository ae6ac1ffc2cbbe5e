"""Memory and descriptors a scheduler's port and a worker's peer port spend
on connections that never say who they are, as a port scanner, a stalled
peer or an attacker leaves them.

    bench/bench_idle_connections.py [--connections 1000] [--after 3] [--hold 15]
                                    [--announcers 4] [--body-mib 256] [--ports scheduler,worker] PYTHONPATH...

Each PYTHONPATH (a build's `python` directory, e.g. build/python) runs its
own processes in turn, interleaved round by round (--rounds) so that the
builds see the same machine load: for each case a fresh scheduler process
and, for the worker's port, a fresh worker process connected to it (memory
one case freed would otherwise serve the next). The cases:

- silent: `connections` TCP connections that send nothing;
- half-header: as many that send 3 bytes of a frame header and stop;
  for each, the process's resident memory before and `after` seconds later,
  and when the process closed them (the last one; the limit is
  ZELKOR_HANDSHAKE_TIMEOUT, 10 s unless set), or how many it still kept
  open `hold` seconds after they were made;
- announce 1 GiB: `announcers` connections at once, each sending a message
  frame header that announces 1 GiB - 1 bytes and then up to `body-mib` MiB
  of body as fast as the process takes it; the peak growth of the process's
  resident memory while they send, and how much body each got through
  before the process closed it.
"""
import argparse
import os
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))

from process_cluster import read_address, rss_of  # noqa: E402

SCHEDULER = """
import resource, sys, zelkor
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
s = zelkor.Scheduler("127.0.0.1:0")
print(s.address, flush=True)
sys.stdin.read()
s.close()
"""

WORKER = """
import resource, sys, zelkor
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
w = zelkor.Worker(sys.argv[1], nthreads=1, connect_timeout=30)
print(w.address, flush=True)
sys.stdin.read()
w.close()
"""

MIB = 1 << 20
HALF_HEADER = b"\x00\x00\x00"
ANNOUNCE_GIB = b"\x00" + (2**30 - 1).to_bytes(4, "big")


class Role:
    """A child process running a scheduler or a worker, and its address."""

    def __init__(self, script, args, env):
        self.process = subprocess.Popen([sys.executable, "-c", script, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env, text=True)
        self.address = read_address(self.process, 60)
        host, port = self.address.rsplit(":", 1)
        self.endpoint = (host, int(port))

    def rss(self):
        return rss_of(self.process.pid)

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=30)
        self.process.stdout.close()


def wait_closed(socks, opened, hold):
    """Waits until the peer has closed every socket or `hold` seconds have
    passed since `opened`: the time of the last close (None unless all
    closed) and how many are still open."""
    selector = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
    open_count = len(socks)
    last = None
    while open_count and time.monotonic() < opened + hold:
        for key, _ in selector.select(timeout=0.2):
            try:
                data = key.fileobj.recv(1)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data == b"":
                selector.unregister(key.fileobj)
                open_count -= 1
                last = time.monotonic() - opened
    selector.close()
    return (last if open_count == 0 else None), open_count


def idle_case(role, opening, args):
    before = role.rss()
    socks = []
    for _ in range(args.connections):
        s = socket.create_connection(role.endpoint)
        if opening:
            s.sendall(opening)
        socks.append(s)
    opened = time.monotonic()
    time.sleep(args.after)
    during = role.rss()
    last, kept = wait_closed(socks, opened, args.hold)
    for s in socks:
        s.close()
    closed = ("all closed after %.1f s" % last) if last is not None else ("%d still open after %.0f s" % (kept, args.hold))
    return "RSS %.1f -> %.1f MiB (%.1f KiB each); %s" % (
        before / MIB, during / MIB, (during - before) / 1024 / args.connections, closed)


def announcer(endpoint, body_bytes, sent, index):
    chunk = bytes(MIB)
    try:
        with socket.create_connection(endpoint) as s:
            s.sendall(ANNOUNCE_GIB)
            while sent[index] < body_bytes:
                s.sendall(chunk)
                sent[index] += len(chunk)
    except OSError:
        pass


def announce_case(role, args):
    before = role.rss()
    sent = [0] * args.announcers
    threads = [threading.Thread(target=announcer, args=(role.endpoint, args.body_mib * MIB, sent, i), daemon=True)
               for i in range(args.announcers)]
    for t in threads:
        t.start()
    peak = before
    while any(t.is_alive() for t in threads):
        peak = max(peak, role.rss())
        time.sleep(0.05)
    peak = max(peak, role.rss())
    return "RSS %.1f MiB, peak +%.1f MiB with %d connections announcing 1 GiB; body taken before the close: %s MiB" % (
        before / MIB, (peak - before) / MIB, args.announcers, ", ".join("%.0f" % (s / MIB) for s in sent))


CASES = [("silent", lambda role, args: idle_case(role, b"", args)),
         ("half-header", lambda role, args: idle_case(role, HALF_HEADER, args)),
         ("announce 1 GiB", announce_case)]


def one_run(pythonpath, port, case, args):
    env = dict(os.environ, PYTHONPATH=pythonpath, ZELKOR_SUMMARY="off")
    scheduler = Role(SCHEDULER, [], env)
    worker = None
    try:
        role = scheduler
        if port == "worker":
            worker = role = Role(WORKER, [scheduler.address], env)
        time.sleep(1.0)
        return case(role, args)
    finally:
        if worker is not None:
            worker.close()
        scheduler.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--after", type=float, default=3.0)
    parser.add_argument("--hold", type=float, default=15.0)
    parser.add_argument("--announcers", type=int, default=4)
    parser.add_argument("--body-mib", type=int, default=256)
    parser.add_argument("--ports", default="scheduler,worker")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("pythonpaths", nargs="+")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print("load average: %.1f %.1f %.1f" % os.getloadavg())
    for round_ in range(args.rounds):
        for port in args.ports.split(","):
            for name, case in CASES:
                for path in args.pythonpaths:
                    text = one_run(path, port, case, args)
                    print("round %d %s port, %s: %s: %s" % (round_ + 1, port, name, path, text), flush=True)


if __name__ == "__main__":
    main()
