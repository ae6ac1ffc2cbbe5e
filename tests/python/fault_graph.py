"""A graph of dependent tasks computed by worker processes while one of them is
killed and another is stopped for a while, then resumed. Shared by the test
(a few seeds) and scripts/fault-sweep (many seeds).

The task functions are importable by name, so worker processes find them.
"""
import random
import signal
import threading
import time

import process_cluster

WORKERS = 3
THREADS_PER_WORKER = 2


def combine(own, *inputs):
    """The task: its own number plus its inputs, after a short pause so that
    the graph is still running when the faults come."""
    time.sleep(0.002)
    return own + sum(inputs) % 1_000_003


def make_graph(rng, layers, width):
    """Rows of (own number, indices of inputs in the previous layer)."""
    graph = [[(rng.randrange(1000), ()) for _ in range(width)]]
    for _ in range(1, layers):
        graph.append([(rng.randrange(1000), tuple(rng.sample(range(width), rng.randint(1, 3))))
                      for _ in range(width)])
    return graph


def expected_values(graph):
    values = []
    previous = []
    for layer in graph:
        row = [own + sum(previous[i] for i in inputs) % 1_000_003 for own, inputs in layer]
        values.append(row)
        previous = row
    return values


def submit_graph(client, graph):
    futures = []
    previous = []
    for layer in graph:
        row = [client.submit(combine, own, *[previous[i] for i in inputs]) for own, inputs in layer]
        futures.append(row)
        previous = row
    return futures


class Faults(threading.Thread):
    """Kills one worker once a quarter of the futures are done, stops another
    once 40% are, and resumes it `pause` seconds later."""

    def __init__(self, rng, workers, futures, pause, deadline):
        super().__init__(daemon=True)
        self.victims = rng.sample(range(len(workers)), 2)
        self.workers = workers
        self.futures = [f for row in futures for f in row]
        self.pause = pause
        self.deadline = deadline
        self.log = []
        self.stopped = None

    def done_fraction(self):
        return sum(f.done for f in self.futures) / len(self.futures)

    def wait_for(self, fraction):
        while self.done_fraction() < fraction:
            if time.monotonic() > self.deadline:
                return False
            time.sleep(0.005)
        return True

    def run(self):
        try:
            self.inject()
        except ConnectionError:
            pass  # the client lost the scheduler: the gather reports it

    def inject(self):
        killed, stopped = (self.workers[i] for i in self.victims)
        if self.wait_for(0.25):
            killed.signal(signal.SIGKILL)
            self.log.append(("killed", killed.address, self.done_fraction()))
        if self.wait_for(0.40):
            stopped.signal(signal.SIGSTOP)
            self.stopped = stopped
            self.log.append(("stopped", stopped.address, self.done_fraction()))
            time.sleep(self.pause)
            self.resume()

    def resume(self):
        if self.stopped is not None:
            self.stopped.signal(signal.SIGCONT)
            self.log.append(("resumed", self.stopped.address, self.done_fraction()))
            self.stopped = None


def run_seed(zelkor, seed, layers=20, width=100, pause=2.0, timeout=120.0):
    """Runs one seed on a fresh cluster; raises AssertionError (or the wait's
    own error) with the seed in the text when something is wrong."""
    rng = random.Random(seed)
    graph = make_graph(rng, layers, width)
    scheduler = zelkor.Scheduler("127.0.0.1:0")
    workers = None
    client = None
    faults = None
    try:
        workers = process_cluster.WorkerProcesses(scheduler.address, WORKERS, THREADS_PER_WORKER)
        scheduler.wait_for_workers(WORKERS, timeout=timeout)
        client = zelkor.Client(scheduler.address, connect_timeout=timeout)
        futures = submit_graph(client, graph)
        faults = Faults(rng, workers, futures, pause, time.monotonic() + timeout)
        faults.start()
        got = client.gather([f for row in futures for f in row], timeout=timeout)
        faults.join(timeout)
        want = [v for row in expected_values(graph) for v in row]
        wrong = [i for i, (a, b) in enumerate(zip(got, want)) if a != b]
        assert not wrong, "seed %d: %d wrong results, first at task %d (faults %s)" % (
            seed, len(wrong), wrong[0], faults.log)
        assert [event for event, *_ in faults.log] == ["killed", "stopped", "resumed"], (
            "seed %d: the faults did not all land mid-run: %s" % (seed, faults.log))
        # Every future is still held: the survivors keep every result, and
        # the scheduler's invariants hold (checked after every batch when
        # validation is on, and reported by the dump).
        if hasattr(client, "dump_state"):
            dump = client.dump_state()
            assert "VALIDATION ERROR" not in dump, "seed %d: %s" % (seed, dump)
        assert scheduler.n_workers == WORKERS - 1, "seed %d: %d workers (worker processes: %s; faults %s)" % (
            seed, scheduler.n_workers, workers.states(), faults.log)
        return faults.log
    finally:
        if faults is not None:
            faults.resume()
        if client is not None:
            client.close()
        if workers is not None:
            workers.close()
        scheduler.close()


def block(i):
    """A 1 MiB array."""
    import numpy as np

    return np.full(1 << 17, float(i))


def total(a, b, seconds):
    time.sleep(seconds)
    return float(a.sum() + b.sum())
