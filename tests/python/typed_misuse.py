"""Misuse the stubs must refuse: tests/python/test_stubs.py expects mypy
--strict to report exactly the lines marked "error"."""
import zelkor

scheduler = zelkor.Scheduler(address=8786)  # error
workers: str = scheduler.n_workers  # error
client = zelkor.Client(scheduler, connect_timeout="5")  # error
client.gather(client.submit(abs, -1))  # error
zelkor.record_span("x", 0, 1, keys=[1])  # error
