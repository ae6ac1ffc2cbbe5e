"""Where the microseconds of one round trip go: a no-op submit, then its
result, on a scheduler, a worker and a client in this process (in-process
transport), laid out by the spans the roles record. Times are medians over
the round trips, from the moment submit is called.

    PYTHONPATH=build/python .venv/bin/python bench/profile_round_trip.py [round_trips]
"""
import collections
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("ZELKOR_SUMMARY", "off")

import end_to_end_tasks as tasks  # noqa: E402
import zelkor  # noqa: E402


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    scheduler = zelkor.Scheduler()
    worker = zelkor.Worker(scheduler, nthreads=1)
    client = zelkor.Client(scheduler)
    try:
        scheduler.wait_for_workers(1, timeout=60)
        for _ in range(200):
            client.submit(tasks.noop).result()
        zelkor.enable_tracing(200_000)
        zelkor.get_spans()
        marks = []
        for _ in range(n):
            start = time.time_ns()
            future = client.submit(tasks.noop)
            submitted = time.time_ns()
            future.result()
            marks.append((future.key, start, submitted, time.time_ns()))
        spans = zelkor.get_spans()
        zelkor.disable_tracing()
    finally:
        client.close()
        scheduler.close()

    # Each round trip's spans lie between its submit and the return of result.
    spans.sort(key=lambda s: s["start_ns"])
    offsets = collections.defaultdict(list)
    totals = []
    i = 0
    for key, start, submitted, returned in marks:
        while i < len(spans) and spans[i]["start_ns"] < start:
            i += 1
        seen = set()
        j = i
        while j < len(spans) and spans[j]["start_ns"] < returned:
            name = spans[j]["name"]
            if name not in seen:
                seen.add(name)
                offsets[name].append((spans[j]["start_ns"] - start, spans[j]["end_ns"] - start))
            j += 1
        offsets["(python) submit returns"].append((submitted - start, submitted - start))
        offsets["(python) result returns"].append((returned - start, returned - start))
        totals.append(returned - start)
    print("round trips: %d, median %.1f us (one worker thread, in-process transport)" %
          (n, statistics.median(totals) / 1e3))
    print("%-40s %10s %10s" % ("span", "start us", "end us"))
    rows = sorted(offsets.items(), key=lambda kv: statistics.median(a for a, _ in kv[1]))
    for name, pairs in rows:
        if len(pairs) < n // 2:
            continue  # periodic spans, not part of the road
        print("%-40s %10.1f %10.1f" % (name, statistics.median(a for a, _ in pairs) / 1e3,
                                       statistics.median(b for _, b in pairs) / 1e3))


if __name__ == "__main__":
    main()
