"""pytest plugin of scripts/dask-suite: runs a file of Dask's own tests with
every computation on one scheduler, and writes each test's outcome to a
file as it finishes, so a run that dies still tells which test it died in.

Environment:
  ZELKOR_DASK_SUITE_MODE     "zelkor" (an in-process scheduler, worker and
                             client) or "threads" (Dask's threaded scheduler)
  ZELKOR_DASK_SUITE_RESULTS  the JSON-lines file the outcomes go to
  ZELKOR_DASK_SUITE_TIMEOUT  seconds one test may take (default 60)
  ZELKOR_DASK_SUITE_SKIP     a file of test ids (one a line) not to run:
                             those a previous run of the file finished or
                             hung in
"""

import faulthandler
import json
import os
import signal
import sys

import pytest

# Names of Dask's in-process schedulers: Dask's tests (and assert_eq) ask for
# them by name, so they are pointed at the scheduler under test too; the
# process-based ones are left alone.
_LOCAL_SCHEDULERS = ("sync", "synchronous", "single-threaded", "threads", "threading")

# How long past its time limit a test that ignores the alarm (stuck where
# no signal handler runs) may go on before the process ends itself.
_GRACE = 15.0


class TimeLimitExceeded(Exception):
    pass


class _Suite:
    def __init__(self, mode, results, timeout):
        self.mode = mode
        self.results = open(results, "a", buffering=1)
        self.timeout = timeout
        self.cluster = []
        self.outcomes = {}
        self.reasons = {}

    def start(self):
        import dask
        import dask.base
        import dask.threaded

        if self.mode == "zelkor":
            import zelkor

            scheduler = zelkor.Scheduler()
            worker = zelkor.Worker(scheduler, nthreads=2)
            client = zelkor.Client(scheduler)
            self.cluster = [client, worker, scheduler]
            get = client.get
        else:
            get = dask.threaded.get
        self.get = get
        for name in _LOCAL_SCHEDULERS:
            dask.base.named_schedulers[name] = get
        dask.config.set(scheduler=get)

    def stop(self):
        for role in self.cluster:
            role.close()
        self.cluster = []
        self.results.close()

    def write(self, **record):
        self.results.write(json.dumps(record) + "\n")

    # ---- hooks ----

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(self, item, nextitem):
        import dask

        self.write(start=item.nodeid)
        # A test may have reset Dask's configuration; each one starts on the
        # scheduler under test.
        dask.config.set(scheduler=self.get)
        previous = signal.signal(signal.SIGALRM, self._alarm)
        signal.setitimer(signal.ITIMER_REAL, self.timeout)
        faulthandler.dump_traceback_later(self.timeout + _GRACE, exit=True)
        try:
            yield
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
            faulthandler.cancel_dump_traceback_later()
        outcome = self.outcomes.pop(item.nodeid, "failed")
        self.write(test=item.nodeid, outcome=outcome, reason=self.reasons.pop(item.nodeid, ""))

    def _alarm(self, signum, frame):
        raise TimeLimitExceeded(f"the test took longer than {self.timeout:g} s")

    def pytest_runtest_logreport(self, report):
        if report.outcome == "failed":
            outcome = "failed"
            crash = getattr(report.longrepr, "reprcrash", None)
            if crash is not None and report.nodeid not in self.reasons:
                self.reasons[report.nodeid] = crash.message.splitlines()[0][:200] if crash.message else ""
        elif hasattr(report, "wasxfail"):
            outcome = "xfailed" if report.skipped else "xpassed"
        elif report.skipped:
            outcome = "skipped"
        else:
            outcome = "passed"
        before = self.outcomes.get(report.nodeid)
        # The worst phase decides: a failed teardown fails a passed test.
        if before is None or before == "passed" or outcome == "failed":
            self.outcomes[report.nodeid] = outcome

    def pytest_collection_modifyitems(self, config, items):
        path = os.environ.get("ZELKOR_DASK_SUITE_SKIP")
        if not path:
            return
        with open(path) as f:
            skip = set(f.read().splitlines())
        keep = [item for item in items if item.nodeid not in skip]
        config.hook.pytest_deselected(items=[item for item in items if item.nodeid in skip])
        items[:] = keep

    def pytest_collectreport(self, report):
        # A module skipped whole (a missing optional dependency) is an
        # outcome too, so the run does not look as if nothing ran.
        if report.failed or report.skipped:
            self.write(test=report.nodeid, outcome=report.outcome, collection=True)


_suite = None


def pytest_configure(config):
    global _suite
    mode = os.environ.get("ZELKOR_DASK_SUITE_MODE", "zelkor")
    results = os.environ.get("ZELKOR_DASK_SUITE_RESULTS", os.devnull)
    timeout = float(os.environ.get("ZELKOR_DASK_SUITE_TIMEOUT", "60"))
    _suite = _Suite(mode, results, timeout)
    _suite.start()
    config.pluginmanager.register(_suite, "zelkor_dask_suite_run")


def pytest_unconfigure(config):
    if _suite is not None:
        _suite.stop()
    sys.stdout.flush()
