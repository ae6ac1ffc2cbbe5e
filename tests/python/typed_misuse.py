"""Misuse the stubs must refuse: tests/python/test_stubs.py expects mypy
--strict to report exactly the lines marked "error"."""
import zelkor


def double(x: int) -> int:
    return 2 * x


scheduler = zelkor.Scheduler(address=8786)  # error
workers: str = scheduler.n_workers  # error
client = zelkor.Client(scheduler, connect_timeout="5")  # error
client.gather(client.submit(abs, -1))  # error
zelkor.record_span("x", 0, 1, keys=[1])  # error
text: str = client.submit(double, 1).result()  # error
names: list[str] = client.gather(client.map(double, [1]))  # error
untyped: zelkor.Future = client.submit(double, 1)  # error
