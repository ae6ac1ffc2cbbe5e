"""Per-task cost of task payloads: building a no-op call's run_spec on the
submitting side, and running it on a worker's executor thread.

Needs the test probe built beside the package (a build with tests on):

    PYTHONPATH=build/python .venv/bin/python bench/bench_payloads.py [tasks]

Prints microseconds per task; the executor part is split by the execution
callback's own timings, to show where the time goes.
"""
import sys
import time

import _zelkor_probe as probe


class Future:
    def __init__(self, key):
        self.key = key


def noop(*args):
    return None


def per_task_us(seconds, count):
    return seconds * 1e6 / count


def timed(fn, count, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return per_task_us(best, count)


def bench_submission(count):
    args_list = [(i, "x", 2.5) for i in range(count)]
    print("submission side (small arguments: an int, a str, a float)")
    print("  run_spec, built as the client does  %7.2f us" %
          timed(lambda: probe.build_run_specs(noop, args_list, Future), count))
    # The steps one by one; each includes a call from Python (about 0.05 us).
    steps = [
        ("extract_futures", lambda: [probe.extract_futures(a, Future) for a in args_list]),
        ("get_or_serialize_func (hit)", lambda: [probe.get_or_serialize_func(noop) for _ in args_list]),
        ("dumps_value", lambda: [probe.dumps_value(a) for a in args_list]),
        ("encode_run_spec", lambda: [probe.encode_run_spec(b"f" * 40, b"a" * 40) for _ in args_list]),
    ]
    for name, fn in steps:
        print("    %-32s %7.2f us" % (name, timed(fn, count)))


def bench_execution(count, nthreads):
    specs = probe.build_run_specs(noop, [(i, "x", 2.5) for i in range(count)], Future)
    tasks = [("noop-%d" % i, s, None) for i, s in enumerate(specs)]
    probe.run_tasks(tasks[:10], nthreads=nthreads)  # first imports (dask.sizeof) out of the way
    before = probe.counters()
    best = min(probe.run_tasks(tasks, nthreads=nthreads, keep=False)["elapsed_ns"] for _ in range(3))
    after = probe.counters()
    print("executor threads: %d" % nthreads)
    print("  per task, queue to result           %7.2f us" % (best / 1e3 / count))
    for name in ("task_execute", "exec_acquire_gil", "exec_import_pickle", "exec_deserialize", "exec_deser_func",
                 "exec_deser_args", "exec_resolve_deps", "exec_call"):
        n = after[name][0] - before[name][0]
        ns = after[name][1] - before[name][1]
        print("    %-32s %7.2f us" % (name, ns / 1e3 / n if n else 0.0))


def bench_result_serialization(count):
    values = list(range(count))
    print("result serialization callback (an int)  %7.2f us" %
          timed(lambda: [probe.serialize(v) for v in values], count))


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    bench_submission(count)
    bench_execution(count, 1)
    bench_execution(count, 2)
    bench_result_serialization(count)


if __name__ == "__main__":
    main()
