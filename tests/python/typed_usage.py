"""Typed use of the public API: tests/python/test_stubs.py runs mypy --strict
on it (it is never run), so every public signature of the stubs is typed."""
from array import array

import zelkor


def square(x: int) -> int:
    return x * x


def use_cluster() -> float:
    with zelkor.Scheduler("127.0.0.1:0", dashboard=False) as scheduler:
        address: str = scheduler.address
        worker = zelkor.Worker(address, nthreads=2, memory_limit=None, connect_timeout=5.0)
        scheduler.wait_for_workers(1, timeout=30.0)
        with zelkor.Client(scheduler, connect_timeout=5.0) as client:
            squares: list[zelkor.Future[int]] = client.map(square, range(10), key="square")
            total = client.submit(sum, squares, priority=1)
            values: list[int] = client.gather(squares, timeout=None)
            first: int = squares[0].result()
            zelkor.wait([total])
            done: bool = total.done
            key: str = total.key
            state = client.get_scheduler_state(keys=[key], workers=True)
            futures = client.submit_graph([(key, b"", [], 0)], [key], trace_id=zelkor.new_trace_id())
            client.restart(timeout=10.0)
            print(len(values), first, done, state, futures, client.dump_state(), client.dashboard_address)
        worker.close()
        spill: dict[str, int | float] = worker.spill_metrics
        paused: bool = worker.paused
        print(spill, paused, scheduler.n_workers + scheduler.n_tasks, scheduler.dashboard_address)
    return float(total.result(timeout=1.0))


def use_functions() -> None:
    zelkor.enable_tracing(capacity=1000)
    start = zelkor.now_ns()
    zelkor.record_span("client.work", start, zelkor.now_ns(), count=1, keys=["a"])
    zelkor.record_event("note", key="a", metadata=[("why", "example")])
    spans: list[dict[str, object]] = zelkor.get_spans()
    report: str = zelkor.get_trace_report()
    metrics: dict[str, dict[str, float]] = zelkor.get_metrics()
    cert, private_key = zelkor.generate_tls_material(["localhost", "127.0.0.1"])
    priorities: list[int] = zelkor.dask_order(["a", "b"], array("I", [0, 1]), array("I", [0]), [True, True], [])
    zelkor.enable_validation(False)
    print(spans, report, metrics, cert + private_key, priorities, zelkor.funcname(square))


def result_of(future: zelkor.Future[int]) -> int:
    # A future's result has the type its function returns.
    return future.result()


def submitted(client: zelkor.Client) -> int:
    return result_of(client.submit(square, 3)) + client.map(square, [1])[0].result()
