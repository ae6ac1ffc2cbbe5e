"""Schedulers and workers in processes of their own, for tests and benchmarks
that need real process boundaries (signals, separate interpreters).

Each child prints its address on its first line of output and then runs until
its role ends: a worker when it loses its scheduler or is killed, a scheduler
when its standard input closes.
"""
import os
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

WORKER_SCRIPT = """
import sys
import zelkor
worker = zelkor.Worker(sys.argv[1], nthreads=int(sys.argv[2]), connect_timeout=30)
print(worker.address, flush=True)
worker.join()
"""

SCHEDULER_SCRIPT = """
import sys
import zelkor
scheduler = zelkor.Scheduler("127.0.0.1:0")
print(scheduler.address, flush=True)
sys.stdin.read()
scheduler.close()
"""


def child_env(extra_paths=()):
    """This process's environment with `extra_paths` and this directory put
    ahead on the module path, so children import what the parent imports."""
    env = dict(os.environ)
    paths = list(extra_paths) + [HERE] + [p for p in sys.path if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def read_address(process, timeout):
    """The first line the child prints; fails when none comes in time."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            raise TimeoutError("child %d printed no address within %ss" % (process.pid, timeout))
        ready, _, _ = select.select([process.stdout], [], [], left)
        if ready:
            line = process.stdout.readline()
            if not line:
                raise RuntimeError("child %d ended before printing its address (code %s)"
                                   % (process.pid, process.wait(timeout)))
            return line.strip()


class Child:
    """One child process and the address it printed."""

    def __init__(self, script, args, env, timeout, stdin=None):
        # A session of its own keeps the child out of the job control of
        # whatever shell started this process: a process group orphaned
        # while one of its processes is stopped (the shell's job ended) is
        # sent SIGHUP, which would end a worker a test has paused.
        self.process = subprocess.Popen([sys.executable, "-c", script, *args], stdin=stdin,
                                        stdout=subprocess.PIPE, env=env, text=True, start_new_session=True)
        try:
            self.address = read_address(self.process, timeout)
        except BaseException:
            self.kill()
            raise

    @property
    def pid(self):
        return self.process.pid

    def signal(self, number):
        self.process.send_signal(number)

    def kill(self):
        """Ends the child at once (also a stopped one) and reaps it."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=30)
        for stream in (self.process.stdin, self.process.stdout):
            if stream is not None:
                stream.close()

    def wait(self, timeout):
        return self.process.wait(timeout=timeout)


def exit_text(code):
    """An exit code as Popen gives it, with a signal (a negative code) named."""
    if code is None or code >= 0:
        return code
    try:
        return signal.Signals(-code).name
    except ValueError:
        return code


def start_worker(scheduler_address, nthreads=1, extra_paths=(), timeout=60):
    return Child(WORKER_SCRIPT, [scheduler_address, str(nthreads)], child_env(extra_paths), timeout)


def start_scheduler(extra_paths=(), timeout=60):
    return Child(SCHEDULER_SCRIPT, [], child_env(extra_paths), timeout, stdin=subprocess.PIPE)


def stop_scheduler(child, timeout=30):
    """Closes the scheduler by closing its input; kills it when it lingers."""
    try:
        child.process.stdin.close()
        child.wait(timeout)
    except subprocess.TimeoutExpired:
        pass
    child.kill()


class WorkerProcesses:
    """`count` worker processes of `nthreads` threads each, all killed on close."""

    def __init__(self, scheduler_address, count, nthreads=1, extra_paths=(), timeout=60):
        self.workers = []
        try:
            for _ in range(count):
                self.workers.append(start_worker(scheduler_address, nthreads, extra_paths, timeout))
        except BaseException:
            self.close()
            raise

    def __getitem__(self, index):
        return self.workers[index]

    def __len__(self):
        return len(self.workers)

    def states(self):
        """Each worker's address and exit code (None while it runs, the
        signal's name when a signal ended it), for failure messages."""
        return [(worker.address, exit_text(worker.process.poll())) for worker in self.workers]

    def close(self):
        for worker in self.workers:
            worker.kill()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def rss_of(pid):
    """The resident memory of process `pid` in bytes (0 once it is gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except FileNotFoundError:
        pass
    return 0
