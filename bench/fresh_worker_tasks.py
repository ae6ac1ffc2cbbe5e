"""Task functions of the fresh-worker benchmarks. This module imports nothing
heavy, so that a worker that unpickles them loads only what the system
itself loads."""
import time


def sleep_pair(seconds, i):
    """Sleeps (the interpreter lock released) and returns a tuple."""
    time.sleep(seconds)
    return (i, seconds)


def sleep_int(seconds, i):
    time.sleep(seconds)
    return i


def leaf(i):
    return (i, i * i)


def combine(a, b):
    return (a[0] + b[0], a[1] + b[1])
