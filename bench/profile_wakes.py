"""Wake-ups per task in the worker processes: system calls (futex, epoll_wait,
the reads and writes of sockets and event descriptors), context switches and
migrations of every thread of the workers, counted by `perf stat` on the
kernel's tracepoints during a map of no-op tasks over TCP (a scheduler and
8 one-thread worker processes, 2 with --workers 2), for several builds side
by side in one run.

    .venv/bin/python bench/profile_wakes.py BUILD_DIR [BUILD_DIR ...] [--rounds 3] [--tasks 100000] [--scheduler]

With --scheduler the same counts are taken of the scheduler process instead
of the workers.

Tracepoints are counted in the kernel, so the workers run at their usual
pace (unlike under strace); the switches of a thread that went to sleep
("sleeps") and of one the kernel preempted ("preemptions") come from
/proc. Needs perf and the rights to read tracepoints.
The table gives each build's median over the rounds, per task, summed over
the workers.
"""
import json
import os
import signal
import subprocess
import tempfile
import time

import build_rounds

EVENTS = [
    ("context-switches", "context switches"),
    ("cpu-migrations", "migrations"),
    ("raw_syscalls:sys_enter", "system calls"),
    ("syscalls:sys_enter_futex", "futex"),
    ("syscalls:sys_enter_epoll_wait", "epoll_wait"),
    ("syscalls:sys_enter_epoll_ctl", "epoll_ctl"),
    ("syscalls:sys_enter_write", "write"),
    ("syscalls:sys_enter_read", "read"),
    ("syscalls:sys_enter_sendmsg", "sendmsg"),
    ("syscalls:sys_enter_recvmsg", "recvmsg"),
    ("syscalls:sys_enter_sendto", "sendto"),
    ("syscalls:sys_enter_recvfrom", "recvfrom"),
    ("syscalls:sys_enter_sched_yield", "sched_yield"),
]


def switches(pids):
    """(voluntary, involuntary) context switches of every thread of `pids` so far."""
    out = [0, 0]
    for pid in pids:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            out[0] += int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches:"):
                            out[1] += int(line.split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
    return out


def child(opts):
    """One measurement with the module on this process's path; prints JSON."""
    import end_to_end_tasks as tasks

    os.environ["ZELKOR_SUMMARY"] = "off"
    with build_rounds.noop_cluster(opts.workers) as (scheduler, workers, client):
        worker_pids = [scheduler.pid] if opts.scheduler else [w.pid for w in workers.workers]
        with tempfile.NamedTemporaryFile("r", suffix=".txt") as out:
            perf = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out.name, "-e",
                                     ",".join(e for e, _ in EVENTS), "-p", ",".join(map(str, worker_pids))],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)  # perf attaches
            n = opts.tasks
            switched = switches(worker_pids)
            start = time.perf_counter()
            client.gather(client.map(tasks.noop, list(range(n))), timeout=600)
            seconds = time.perf_counter() - start
            switched = [after - before for before, after in zip(switched, switches(worker_pids))]
            perf.send_signal(signal.SIGINT)
            perf.wait()
            counts = {}
            for line in out.read().splitlines():
                fields = line.split(",")
                if len(fields) > 3 and fields[0].strip().isdigit():
                    counts[fields[2]] = int(fields[0])
    result = {"tasks_per_s": n / seconds, "voluntary": switched[0] / n, "involuntary": switched[1] / n}
    for event, _ in EVENTS:
        result[event] = counts.get(event, float("nan")) / n
    print(json.dumps(result))


def main():
    opts = build_rounds.parse_options(__doc__, flags=("--scheduler",))
    if opts.child:
        child(opts)
        return
    builds = [os.path.abspath(b) for b in (opts.builds or ["build"])]
    fields = [("tasks_per_s", "tasks/s", "%.0f"), ("voluntary", "sleeps", "%.2f"),
              ("involuntary", "preemptions", "%.2f")] + [(e, title, "%.2f") for e, title in EVENTS]
    medians = build_rounds.run_rounds(__file__, builds, opts.rounds,
                                      ["--tasks", str(opts.tasks), "--workers", str(opts.workers)]
                                      + (["--scheduler"] if opts.scheduler else []), fields)
    print("\nmedians over %d rounds, %d no-op tasks, %d worker processes (per task, %s)"
          % (opts.rounds, opts.tasks, opts.workers, "the scheduler" if opts.scheduler else "all workers"))
    build_rounds.print_medians(builds, medians, fields)


if __name__ == "__main__":
    main()
