"""A task's exception as the client raises it: the same type and arguments,
with the traceback taken on the worker shown beside the client's own."""

import inspect
import os
import re
import sys
import traceback

import pytest

import zelkor
from process_cluster import WorkerProcesses
from role_helpers import DEADLINE


def innermost(x):
    raise ValueError("bad input", x)


def outer(x):
    return innermost(x) + 1


RAISE_LINE = inspect.getsourcelines(innermost)[1] + 1


class Frozen(Exception):
    """Takes no attribute after construction (nor a note)."""

    def __setattr__(self, name, value):
        raise AttributeError("frozen")


def raise_frozen(x):
    raise Frozen("cold", x)


class Unpicklable(Exception):
    def __reduce__(self):
        raise TypeError("no pickling")


def raise_unpicklable(x):
    raise Unpicklable("local %d" % x)


class TwoArgs(Exception):
    """Pickles, but its __init__ cannot be called with its own args again."""

    def __init__(self, what, why):
        super().__init__("%s failed: %s" % (what, why))


def raise_two_args(x):
    raise TwoArgs("step %d" % x, "no luck")


def worker_only_text(e, name, text, function):
    """A RuntimeError carrying the exception's type, text and the worker's traceback."""
    message = e.args[0]
    return (type(e) is RuntimeError and ("%s: %s\n\nTraceback on the worker:\n" % (name, text)) in message
            and ("in %s" % function) in message)


def raise_noted(x):
    error = KeyError(x)
    error.add_note("raised by the task")
    raise error


def raised_by(client, function, arg):
    with pytest.raises(BaseException) as caught:
        client.submit(function, arg).result(timeout=DEADLINE)
    return caught.value


def test_the_worker_traceback_travels_with_the_exception(client):
    error = raised_by(client, outer, 3)
    assert type(error) is ValueError and error.args == ("bad input", 3)
    (note,) = error.__notes__
    assert note.startswith("Traceback on the worker:\nTraceback (most recent call last):\n")
    shown = "".join(traceback.format_exception(error))
    # The worker's frames, down to the raising line, follow the client's.
    assert 'line %d, in innermost' % RAISE_LINE in shown
    assert "in outer" in shown
    assert shown.index("result") < shown.index("Traceback on the worker:")


@pytest.mark.parametrize("function, check", [
    # Refuses the note: arrives as itself, without one.
    (raise_frozen, lambda e: type(e) is Frozen and e.args == ("cold", 1) and not hasattr(e, "__notes__")),
    # Cannot be pickled, or not rebuilt from its pickle: arrives as a
    # RuntimeError with its type, its text and the worker's traceback.
    (raise_unpicklable, lambda e: worker_only_text(e, "Unpicklable", "local 1", "raise_unpicklable")),
    (raise_two_args, lambda e: worker_only_text(e, "TwoArgs", "step 1 failed: no luck", "raise_two_args")),
    # Notes of its own come first; the worker's traceback is added after them.
    (raise_noted, lambda e: type(e) is KeyError and e.args == (1,) and e.__notes__[0] == "raised by the task"
     and len(e.__notes__) == 2 and "in raise_noted" in e.__notes__[1]),
])
def test_exceptions_that_resist_the_note_still_arrive(client, function, check):
    error = raised_by(client, function, 1)
    assert check(error), repr(error)


WORKER_ONLY_MODULE = '''
class Boom(Exception):
    pass
'''


def raise_worker_only(x):
    import worker_only_errors
    raise worker_only_errors.Boom("only the worker knows %d" % x)


def test_an_exception_the_client_cannot_rebuild_keeps_its_text_and_traceback(tcp_scheduler, tmp_path):
    (tmp_path / "worker_only_errors.py").write_text(WORKER_ONLY_MODULE)
    with WorkerProcesses(tcp_scheduler.address, 1, extra_paths=[str(tmp_path)]):
        tcp_scheduler.wait_for_workers(1, timeout=DEADLINE)
        with zelkor.Client(tcp_scheduler.address) as client:
            error = raised_by(client, raise_worker_only, 7)
    assert type(error) is RuntimeError
    (text,) = error.args
    assert text.startswith("The task's exception could not be rebuilt here (ModuleNotFoundError: ")
    assert "\n\nTraceback on the worker:\nTraceback (most recent call last):\n" in text
    assert "in raise_worker_only" in text
    assert text.rstrip().endswith("Boom: only the worker knows 7")


def fail_on_sevens(x):
    if x % 7 == 0:
        raise ValueError("seven", x)
    return x * 2


def test_a_burst_of_tasks_on_a_worker_process_brings_back_each_value_and_error(tcp_scheduler):
    # The worker process takes its tasks and their outcomes in bursts: each
    # value and each error still reaches its own future.
    with WorkerProcesses(tcp_scheduler.address, 1):
        tcp_scheduler.wait_for_workers(1, timeout=DEADLINE)
        with zelkor.Client(tcp_scheduler.address) as client:
            futures = client.map(fail_on_sevens, range(700))
            for x, future in enumerate(futures):
                if x % 7 == 0:
                    with pytest.raises(ValueError) as caught:
                        future.result(timeout=DEADLINE)
                    assert caught.value.args == ("seven", x)
                else:
                    assert future.result(timeout=DEADLINE) == 2 * x


class OwnBase(BaseException):
    pass


def raise_keyboard_interrupt(x):
    raise KeyboardInterrupt


def raise_own_base(x):
    raise OwnBase("mine", x)


def pid_of(x):
    return os.getpid()


# A task's error that is no Exception would end the caller's process past its
# `except Exception`: it arrives as the cause of a RuntimeError.
NOT_EXCEPTIONS = [
    (sys.exit, 3, SystemExit, "The task raised SystemExit: 3"),
    (raise_keyboard_interrupt, 0, KeyboardInterrupt, "The task raised KeyboardInterrupt"),
    (raise_own_base, 1, OwnBase, "The task raised OwnBase: ('mine', 1)"),
]


def test_a_task_that_raises_no_exception_gives_a_catchable_error_and_the_caller_lives(client):
    for function, arg, kind, text in NOT_EXCEPTIONS:
        future = client.submit(function, arg)
        for wait in (lambda: future.result(timeout=DEADLINE), lambda: client.gather([future], timeout=DEADLINE)):
            caught = None
            try:
                wait()
            except Exception as error:  # what a caller writes; SystemExit would pass through it
                caught = error
            assert type(caught) is RuntimeError and str(caught) == text, caught
            assert type(caught.__cause__) is kind
    assert client.submit(pid_of, 1).result(timeout=DEADLINE) > 0


def test_a_task_that_exits_leaves_its_worker_process_running(tcp_scheduler):
    with WorkerProcesses(tcp_scheduler.address, 1) as workers:
        tcp_scheduler.wait_for_workers(1, timeout=DEADLINE)
        with zelkor.Client(tcp_scheduler.address) as client:
            for function, arg, kind, text in NOT_EXCEPTIONS:
                with pytest.raises(RuntimeError, match="^%s$" % re.escape(text)):
                    client.submit(function, arg).result(timeout=DEADLINE)
            assert client.submit(pid_of, 2).result(timeout=DEADLINE) == workers[0].pid
            assert workers[0].process.poll() is None
