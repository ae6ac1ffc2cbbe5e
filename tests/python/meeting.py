"""Importable task functions (pickled by reference) that wait for one another
on a worker's threads, to see which tasks of a worker run at once."""

import threading
import time

_lock = threading.Condition()
_arrived = {}


def meet(index, group, count, bound, hold):
    """Waits (at most `bound` seconds) until `count` tasks of `group` have
    started in this process, then holds its thread `hold` seconds more.
    Returns its start and end times, its thread and whether all met."""
    start = time.time()
    end_wait = time.monotonic() + bound
    with _lock:
        _arrived[group] = _arrived.get(group, 0) + 1
        _lock.notify_all()
        while _arrived[group] < count and time.monotonic() < end_wait:
            _lock.wait(end_wait - time.monotonic())
        met = _arrived[group] >= count
    time.sleep(hold)
    return {"index": index, "start": start, "end": time.time(), "thread": threading.get_ident(), "met": met}
