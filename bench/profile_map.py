"""Where the CPU of a no-op map goes: 10^5 no-op tasks (or argv[2]) mapped
over TCP (a scheduler and 8 one-thread workers in processes of their own)
or in one process (1 worker of 8 threads), with the time map() takes to
return, the time to the last result, and the CPU time of every thread of
every process involved during the map (per task, in microseconds).

    PYTHONPATH=build/python .venv/bin/python bench/profile_map.py [tcp|inproc] [n]
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests", "python")]
os.environ.setdefault("ZELKOR_SUMMARY", "off")

import end_to_end_tasks as tasks  # noqa: E402
import zelkor  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """{tid: seconds of user + system CPU} of every thread of `pid`."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        out[int(tid)] = (int(fields[11]) + int(fields[12])) / TICK
    return out


def snapshot(pids):
    return {pid: thread_cpu(pid) for pid in pids}


def report(label, before, after, n):
    print("%s (CPU us per task, threads above 0.5 us)" % label)
    total = 0.0
    for pid, threads in after.items():
        rows = []
        for tid, seconds in threads.items():
            used = (seconds - before.get(pid, {}).get(tid, 0.0)) * 1e6 / n
            total += used
            if used >= 0.5:
                rows.append((used, tid))
        rows.sort(reverse=True)
        print("  pid %-7d %s" % (pid, "  ".join("%d:%.1f" % (tid, used) for used, tid in rows)))
    print("  total %.1f us per task" % total)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "tcp"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    closers = []
    pids = {"client": os.getpid()}
    try:
        if mode == "tcp":
            import process_cluster

            scheduler = process_cluster.start_scheduler([HERE])
            closers.append(lambda: process_cluster.stop_scheduler(scheduler))
            workers = process_cluster.WorkerProcesses(scheduler.address, 8, 1, [HERE])
            closers.append(workers.close)
            client = zelkor.Client(scheduler.address, connect_timeout=30)
            pids["scheduler"] = scheduler.pid
            for i, w in enumerate(workers.workers):
                pids["worker%d" % i] = w.pid
        else:
            scheduler = zelkor.Scheduler()
            closers.append(scheduler.close)
            worker = zelkor.Worker(scheduler, nthreads=8)
            closers.append(worker.close)
            client = zelkor.Client(scheduler)
            scheduler.wait_for_workers(1, timeout=60)
        closers.append(client.close)
        client.gather(client.map(tasks.sleep, [0.05] * 32), timeout=60)
        client.gather(client.map(tasks.noop, range(2000)), timeout=60)

        before = snapshot(pids.values())
        start = time.perf_counter()
        futures = client.map(tasks.noop, list(range(n)))
        submitted = time.perf_counter()
        client.gather(futures, timeout=600)
        done = time.perf_counter()
        after = snapshot(pids.values())
        print("%s: map() returned after %.2f s (%.1f us per task), last result after %.2f s: %.0f tasks/s"
              % (mode, submitted - start, (submitted - start) * 1e6 / n, done - start, n / (done - start)))
        names = {pid: name for name, pid in pids.items()}
        for pid in pids.values():
            report(names[pid], {pid: before[pid]}, {pid: after[pid]}, n)
    finally:
        for close in reversed(closers):
            close()


if __name__ == "__main__":
    main()
