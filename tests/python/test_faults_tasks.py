"""Tasks that harm their workers, on worker processes: one that ends its
worker's process each time it runs, and one that never ends after its
client let it go."""

import json
import os
import time

import pytest

import zelkor
from process_cluster import WorkerProcesses
from role_helpers import DEADLINE, wait_until
from test_dashboard_live import open_live_updates, read_frame


def end_the_process():
    os._exit(1)


def pid_of(x):
    time.sleep(0.01)
    return os.getpid(), x


def hold_a_thread(marker):
    open(marker, "w").close()
    time.sleep(3600)


def alive(workers):
    return [w for w in workers.workers if w.process.poll() is None]


def test_a_task_that_ends_its_workers_errs_after_three_and_the_cluster_lives(tcp_scheduler, capfd):
    with WorkerProcesses(tcp_scheduler.address, 4) as workers:
        tcp_scheduler.wait_for_workers(4, timeout=DEADLINE)
        with zelkor.Client(tcp_scheduler.address) as client:
            killer = client.submit(end_the_process, key="killer")
            with pytest.raises(RuntimeError) as caught:
                killer.result(timeout=120)
            text = str(caught.value)
            assert text.startswith("Task killer erred: 3 workers were lost while running it (")
            assert "it is not run again, as it may be what ends them" in text
            def ended():
                return [w for w in workers.workers if w.process.poll() is not None]
            wait_until(lambda: len(ended()) >= 3)
            lost = ended()
            assert len(lost) == 3, workers.states()
            assert all(w.address in text for w in lost)
            # The survivor still computes.
            (survivor,) = alive(workers)
            assert [x for _, x in client.gather(client.map(pid_of, range(5)), timeout=DEADLINE)] == list(range(5))
            assert {pid for pid, _ in client.gather(client.map(pid_of, range(5, 10)), timeout=DEADLINE)} == {
                survivor.pid}
            # Each loss was told on standard error, whatever the log settings.
            told = capfd.readouterr().err
            assert told.count("ZELKOR_WORKER_LOST Worker ") == 3
            assert all("ZELKOR_WORKER_LOST Worker %s disconnected unexpectedly" % w.address in told for w in lost)


def test_a_thread_held_by_a_released_task_is_busy_for_placement(tcp_scheduler, tmp_path):
    marker = str(tmp_path / "started")
    with WorkerProcesses(tcp_scheduler.address, 2, nthreads=1) as workers:
        tcp_scheduler.wait_for_workers(2, timeout=DEADLINE)
        with zelkor.Client(tcp_scheduler.address) as client:
            stuck = client.submit(hold_a_thread, marker)
            wait_until(lambda: os.path.exists(marker))
            with pytest.raises(TimeoutError):
                stuck.result(timeout=0.1)
            stuck.release()
            del stuck
            # Every task goes to the worker whose thread is free; none waits
            # behind the task that never ends.
            futures = client.map(pid_of, range(20))
            results = client.gather(futures, timeout=DEADLINE)
            assert [x for _, x in results] == list(range(20))
            assert len({pid for pid, _ in results}) == 1
            assert all(w.process.poll() is None for w in workers.workers)



def test_a_client_whose_tasks_outlive_the_last_worker_is_warned_and_the_dashboard_shows_it(capfd):
    # A lone worker: the task ends it before the rule of three lost workers
    # fails the task, and nothing would run the task or say why it waits.
    scheduler = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
    told = ""

    def warnings_told():
        nonlocal told
        told += capfd.readouterr().err
        return told.count("ZELKOR_NO_WORKERS ")

    try:
        with zelkor.Client(scheduler.address) as client:
            killer = client.submit(end_the_process, key="killer")
            # Each joining worker takes the task and is ended by it: one
            # warning per time the cluster is left without a worker.
            for episode in (1, 2):
                with WorkerProcesses(scheduler.address, 1) as workers:
                    assert workers[0].wait(DEADLINE) == 1
                    wait_until(lambda: warnings_told() == episode)
            assert ("ZELKOR_NO_WORKERS No worker is left in the cluster: 1 tasks this client waits for cannot "
                    "run until a worker joins") in told
            # The caller still waits, as a worker may join yet.
            with pytest.raises(TimeoutError):
                killer.result(timeout=0.2)

            sock = open_live_updates(scheduler.dashboard_address)
            try:
                def status_shows_the_stuck_task():
                    update = json.loads(read_frame(sock)[1])
                    status, samples = update["status"], update["scheduler_timeseries"]
                    # Ready tasks without a worker are counted with the samples.
                    ready = samples[-1]["ready_tasks"] if samples else 0
                    return status["workers"] == 0 and status["tasks_waiting"] + ready == 1
                wait_until(status_shows_the_stuck_task)
            finally:
                sock.close()
        assert warnings_told() == 2
    finally:
        scheduler.close()
