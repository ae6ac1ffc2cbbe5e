"""A graph of dependent tasks survives a worker killed and another stopped
for a while, with the scheduler's invariants checked after every batch.
scripts/fault-sweep runs the same scenario over many seeds."""
import os
import subprocess
import sys

import pytest

import fault_graph
import zelkor


@pytest.fixture
def validation():
    zelkor.enable_validation(True)
    yield
    zelkor.enable_validation(False)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_graph_survives_a_killed_and_a_stopped_worker(validation, seed):
    log = fault_graph.run_seed(zelkor, seed, timeout=30)
    assert [event for event, *_ in log] == ["killed", "stopped", "resumed"]


# Stands in for a shell whose job starts a cluster child and stops it, then
# ends: the job's process group is orphaned with the child stopped in it.
# Becoming the subreaper makes this script the child's new parent, so it
# learns what ended the child: the SIGTERM it sends itself, or the SIGHUP
# that the group's orphaning sent first (that one was due before the job's
# end was reported, so the order is fixed).
ORPHANED_JOB = r"""
import ctypes, os, signal, sys
sys.path.insert(0, sys.argv[1])
import process_cluster

PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
read_end, write_end = os.pipe()
shell = os.fork()
if shell == 0:
    os.setsid()
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        child = process_cluster.Child('print("up", flush=True)\nimport time\ntime.sleep(60)', [],
                                      process_cluster.child_env(), 30)
        child.signal(signal.SIGSTOP)
        os.waitpid(child.pid, os.WUNTRACED)
        os.write(write_end, b"%d" % child.pid)
        os._exit(0)
    os.waitpid(job, 0)
    os._exit(0)
os.close(write_end)
child = int(os.read(read_end, 32))
os.waitpid(shell, 0)
os.kill(child, signal.SIGTERM)
os.kill(child, signal.SIGCONT)
_, status = os.waitpid(child, 0)
print(signal.Signals(os.WTERMSIG(status)).name if os.WIFSIGNALED(status) else "exit %d" % os.WEXITSTATUS(status))
"""


def test_a_stopped_child_outlives_the_end_of_the_job_that_started_it():
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", ORPHANED_JOB, here], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "SIGTERM"
