"""The cost of one no-op task over TCP, for two builds side by side in one run:
the scheduler's CPU time and heap allocations per task, and those of the
worker processes, over a map of no-op tasks on a scheduler and 8 one-thread
worker processes (2 with --workers 2). Allocations are counted by
bench/alloc_count.c, compiled here and preloaded into the scheduler and
worker processes only.

    .venv/bin/python bench/profile_costs.py BUILD_DIR [BUILD_DIR ...] [--rounds 3] [--tasks 100000]

Each BUILD_DIR is a build tree (its python/ holds the module); the builds
take turns, round after round, so load changes hit them alike. The table
gives each build's median over the rounds, and the last build's figures
as a ratio of the first's.
"""
import json
import os
import subprocess
import tempfile
import time

import build_rounds

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")
FIELDS = [
    ("tasks_per_s", "tasks/s", "%.0f"),
    ("scheduler_cpu_us", "scheduler CPU us/task", "%.2f"),
    ("scheduler_allocs", "scheduler allocs/task", "%.2f"),
    ("worker_cpu_us", "workers' CPU us/task", "%.2f"),
    ("worker_allocs", "workers' allocs/task", "%.2f"),
]


def process_cpu(pid):
    """Seconds of user + system CPU of every thread of `pid` so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def allocations(count_dir, pid):
    try:
        with open(os.path.join(count_dir, str(pid)), "rb") as f:
            return int.from_bytes(f.read(8), "little")
    except FileNotFoundError:
        return None


def measure(count_dir, pids):
    return {pid: (process_cpu(pid), allocations(count_dir, pid)) for pid in pids}


def per_task(before, after, pids, n):
    cpu = sum(after[p][0] - before[p][0] for p in pids) * 1e6 / n
    if any(after[p][1] is None for p in pids):
        return cpu, float("nan")
    return cpu, sum(after[p][1] - before[p][1] for p in pids) / n


def child(opts):
    """One measurement with the module on this process's path; prints JSON."""
    import end_to_end_tasks as tasks

    count_dir = tempfile.mkdtemp(prefix="zelkor-allocs-")
    os.environ["ZELKOR_SUMMARY"] = "off"
    os.environ["ZELKOR_ALLOC_COUNT_DIR"] = count_dir
    os.environ["LD_PRELOAD"] = opts.preload
    try:
        with build_rounds.noop_cluster(opts.workers, lambda: os.environ.pop("LD_PRELOAD")) as (scheduler, workers,
                                                                                                client):
            worker_pids = [w.pid for w in workers.workers]
            pids = [scheduler.pid] + worker_pids
            n = opts.tasks
            args = list(range(n))
            before = measure(count_dir, pids)
            start = time.perf_counter()
            client.gather(client.map(tasks.noop, args), timeout=600)
            seconds = time.perf_counter() - start
            after = measure(count_dir, pids)
            s_cpu, s_alloc = per_task(before, after, [scheduler.pid], n)
            w_cpu, w_alloc = per_task(before, after, worker_pids, n)
            print(json.dumps({"tasks_per_s": n / seconds, "scheduler_cpu_us": s_cpu, "scheduler_allocs": s_alloc,
                              "worker_cpu_us": w_cpu, "worker_allocs": w_alloc}))
    finally:
        for name in os.listdir(count_dir):
            os.unlink(os.path.join(count_dir, name))
        os.rmdir(count_dir)


def compile_preload(directory):
    out = os.path.join(directory, "alloc_count.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", out, os.path.join(HERE, "alloc_count.c")], check=True)
    return out


def main():
    opts = build_rounds.parse_options(__doc__, ["--preload"])
    if opts.child:
        child(opts)
        return
    builds = [os.path.abspath(b) for b in (opts.builds or ["build"])]
    with tempfile.TemporaryDirectory() as tmp:
        preload = compile_preload(tmp)
        medians = build_rounds.run_rounds(__file__, builds, opts.rounds,
                                          ["--preload", preload, "--tasks", str(opts.tasks),
                                           "--workers", str(opts.workers)], FIELDS)
    print("\nmedians over %d rounds, %d no-op tasks, %d worker processes" % (opts.rounds, opts.tasks, opts.workers))
    build_rounds.print_medians(builds, medians, FIELDS)


if __name__ == "__main__":
    main()
