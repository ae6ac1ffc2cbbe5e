"""Memory and descriptors a scheduler spends on connections that send
nothing, as a port scanner or a stalled peer leaves them.

    bench/bench_idle_connections.py [--connections 2000] [--after 3] [--hold 15] PYTHONPATH...

Each PYTHONPATH (a build's `python` directory, e.g. build/python) runs one
scheduler process in turn, interleaved round by round (--rounds) so that the
builds see the same machine load. For each, this opens `connections` TCP
connections to the scheduler's port that send nothing and prints the
scheduler's resident memory before, `after` seconds later, and how many of
the connections the scheduler still keeps open `hold` seconds after they
were made (it closes those that stay silent past ZELKOR_HANDSHAKE_TIMEOUT,
10 s unless set).
"""
import argparse
import os
import resource
import socket
import subprocess
import sys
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

MIB = 1 << 20


def still_open(sock):
    """Whether the peer has not closed the connection (nothing is sent to
    these, so a readable socket means it was closed)."""
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def one_run(pythonpath, args):
    env = dict(os.environ, PYTHONPATH=pythonpath, ZELKOR_SUMMARY="off")
    child = subprocess.Popen([sys.executable, "-c", SCHEDULER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env=env, text=True)
    try:
        host, port = read_address(child, 60).rsplit(":", 1)
        time.sleep(1.0)
        before = rss_of(child.pid)
        socks = [socket.create_connection((host, int(port))) for _ in range(args.connections)]
        opened = time.monotonic()
        time.sleep(args.after)
        during = rss_of(child.pid)
        time.sleep(max(0.0, opened + args.hold - time.monotonic()))
        kept = sum(still_open(s) for s in socks)
        for s in socks:
            s.close()
        return before, during, kept
    finally:
        child.stdin.close()
        child.wait(timeout=60)
        child.stdout.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--after", type=float, default=3.0)
    parser.add_argument("--hold", type=float, default=15.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("pythonpaths", nargs="+")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print("load average: %.1f %.1f %.1f" % os.getloadavg())
    for round_ in range(args.rounds):
        for path in args.pythonpaths:
            before, during, kept = one_run(path, args)
            print("round %d %s: RSS %.1f MiB -> %.1f MiB with %d silent connections (%.0f KiB each); "
                  "%d still open after %.0f s"
                  % (round_ + 1, path, before / MIB, during / MIB, args.connections,
                     (during - before) / 1024 / args.connections, kept, args.hold), flush=True)


if __name__ == "__main__":
    main()
