"""A process that exits while one of its in-process workers still runs a
task, or while executor threads are ending: the thread wants the interpreter
lock back during the interpreter's finalization, and the process still exits
normally."""

import os
import subprocess
import sys

import pytest

import zelkor
from role_helpers import DEADLINE

# In a module of its own, so that the task holds no reference to __main__.
TASK = """
import time


def sleeper(marker):
    open(marker, "w").close()
    time.sleep(1)


def nap(seconds):
    time.sleep(seconds)
"""

SCRIPT = """
import os, sys, time, zelkor
from exit_task import sleeper


class SlowToGo:
    # Keeps the interpreter finalizing while the task wakes up.
    def __del__(self):
        time.sleep(3)


marker = sys.argv[1]
scheduler = zelkor.Scheduler()
worker = zelkor.Worker(scheduler)
client = zelkor.Client(scheduler)
future = client.submit(sleeper, marker)
while not os.path.exists(marker):
    time.sleep(0.01)
client.close()
worker.close()
scheduler.close()
worker.wait_closed()
slow_to_go = SlowToGo()
"""

# Every executor thread has run a task (and so keeps an interpreter thread
# state); they end after the close while this thread keeps the lock, queue for
# it to drop their states, and get it only once the interpreter finalizes.
THREADS_ENDING = """
import sys, time, zelkor
from exit_task import nap


class SlowToGo:
    # Gives the lock away while the interpreter finalizes.
    def __del__(self):
        time.sleep(0.5)


scheduler = zelkor.Scheduler()
worker = zelkor.Worker(scheduler, nthreads=8)
client = zelkor.Client(scheduler)
client.gather(client.map(nap, [0.05] * 32))
sys.setswitchinterval(100)
client.close()
scheduler.close()
end = time.monotonic() + 0.5
while time.monotonic() < end:
    pass
slow_to_go = SlowToGo()
"""


@pytest.mark.parametrize("script", [SCRIPT, THREADS_ENDING], ids=["task running", "executor threads ending"])
def test_exit_while_a_task_runs(tmp_path, script):
    (tmp_path / "exit_task.py").write_text(TASK)
    package_root = os.path.dirname(os.path.dirname(zelkor.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, str(tmp_path)]))
    done = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "started")],
        env=env,
        capture_output=True,
        text=True,
        timeout=DEADLINE,
    )
    assert done.returncode == 0, done.stderr


# A daemon thread blocked in a wait on a task that still runs when the main
# thread returns: it wants the interpreter lock back during finalization.
WAITING_THREAD = """
import os, sys, threading, time, zelkor
from exit_task import sleeper

how = sys.argv[2]
scheduler = zelkor.Scheduler()
worker = zelkor.Worker(scheduler)
client = zelkor.Client(scheduler)
future = client.submit(sleeper, sys.argv[1])
waits = {
    "result": lambda: future.result(),
    "gather": lambda: client.gather([future]),
    "wait": lambda: zelkor.wait([future]),
}
threading.Thread(target=waits[how], daemon=True).start()
while not os.path.exists(sys.argv[1]):
    time.sleep(0.01)
time.sleep(0.2)


class SlowToGo:
    # Keeps the interpreter finalizing while the waiter's slice ends.
    def __del__(self):
        time.sleep(0.5)


slow_to_go = SlowToGo()
"""


@pytest.mark.parametrize("how", ["result", "gather", "wait"])
def test_exit_while_a_daemon_thread_waits(tmp_path, how):
    (tmp_path / "exit_task.py").write_text(TASK.replace("time.sleep(1)", "time.sleep(30)"))
    package_root = os.path.dirname(os.path.dirname(zelkor.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, str(tmp_path)]))
    done = subprocess.run(
        [sys.executable, "-c", WAITING_THREAD, str(tmp_path / "started"), how],
        env=env,
        capture_output=True,
        text=True,
        timeout=DEADLINE,
    )
    assert done.returncode == 0, done.stderr
    assert "terminate called" not in done.stderr
