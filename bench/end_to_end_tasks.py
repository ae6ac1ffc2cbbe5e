"""Task functions of the end-to-end benchmark.

They live in a module of their own so that every runner (worker processes,
process pools, threads) finds them by name rather than receiving them by value.
"""
import threading
import time

import numpy as np

ARRAY_BYTES = 1 << 20


def noop(*args):
    return None


def inc(x):
    return x + 1


def spin(n):
    """Pure-Python work: a loop of `n` steps that holds the interpreter lock."""
    total = 0
    for i in range(n):
        total += i
    return total


def calibrate_spin(target_seconds=100e-6):
    """Loop steps that take about `target_seconds` on this machine (the best
    of several readings, so a busy moment does not shorten the work)."""
    n = 20000
    best = float("inf")
    for _ in range(20):
        start = time.perf_counter()
        spin(n)
        best = min(best, time.perf_counter() - start)
    return max(1, int(n * target_seconds / best))


def leaf(i):
    """A 1 MiB float64 array whose elements all equal `i`."""
    return np.full(ARRAY_BYTES // 8, float(i))


def add(a, b):
    return a + b


def sleep(seconds):
    time.sleep(seconds)
    return seconds


def sleep_on_thread(seconds, *tag):
    """Sleeps (the interpreter lock released) and names the thread it ran on;
    `tag` only makes the task's arguments differ from another map's."""
    time.sleep(seconds)
    return threading.get_ident()
