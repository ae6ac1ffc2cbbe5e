"""A result that cannot be serialized, end to end over TCP: asking for it
raises its error instead of waiting for ever; a task that needs it on its
own worker runs, and one that needs it on another worker fails with it."""

import threading

import pytest

import zelkor
from role_helpers import DEADLINE

NOT_SERIALIZABLE = r"^value of \S+ could not be serialized: "


def uses(value, x):
    return x


def test_a_value_that_cannot_be_serialized(tcp_scheduler):
    workers = [zelkor.Worker(tcp_scheduler.address) for _ in range(2)]
    try:
        tcp_scheduler.wait_for_workers(2, timeout=DEADLINE)
        with zelkor.Client(tcp_scheduler.address) as client:
            lock = client.submit(threading.Lock, workers=[workers[0].address])
            with pytest.raises(RuntimeError, match=NOT_SERIALIZABLE):
                lock.result(timeout=DEADLINE)
            here = client.submit(uses, lock, 1, workers=[workers[0].address])
            assert here.result(timeout=DEADLINE) == 1
            there = client.submit(uses, lock, 2, workers=[workers[1].address])
            with pytest.raises(RuntimeError, match=NOT_SERIALIZABLE):
                there.result(timeout=DEADLINE)
    finally:
        for w in workers:
            w.close()
        for w in workers:
            w.wait_closed()
