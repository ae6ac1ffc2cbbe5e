"""Watches the module imports of a worker process, for the tests of a fresh
worker's first tasks.

Once armed, every first import of a module sleeps a little before it loads
(the interpreter lock let go, as a large package's import lets it go), which
widens the window in which another thread may import too; any import that
starts, and any use of a module still initialising, while another thread is
inside an import is recorded. Two threads importing
at once is the fault: one of them may see the other's module half
initialised. The task functions below import nothing when called.
"""
import importlib._bootstrap as bootstrap
import sys
import threading
import time

SLOW_SECONDS = 0.003

WORKER_SCRIPT = """
import sys
import import_watch
import_watch.install()
import zelkor
worker = zelkor.Worker(sys.argv[1], nthreads=int(sys.argv[2]), connect_timeout=30)
import_watch.arm()
print(worker.address, flush=True)
worker.join()
"""

_original_find_and_load = bootstrap._find_and_load
_original_lock_unlock_module = bootstrap._lock_unlock_module
_lock = threading.Lock()
_armed = False
_importing = {}  # thread ident -> [depth, name of its outermost import]
_overlaps = []  # (module, [modules other threads were importing then])


def _loaded(name):
    module = sys.modules.get(name)
    return module is not None and not getattr(getattr(module, "__spec__", None), "_initializing", False)


def _watched_find_and_load(name, import_):
    # importlib.import_module comes here for loaded modules too: no import.
    if not _armed or _loaded(name):
        return _original_find_and_load(name, import_)
    me = threading.get_ident()
    with _lock:
        entry = _importing.setdefault(me, [0, name])
        if entry[0] == 0:
            entry[1] = name
            others = [other[1] for ident, other in _importing.items() if ident != me and other[0] > 0]
            if others:
                _overlaps.append((name, others))
        entry[0] += 1
    try:
        time.sleep(SLOW_SECONDS)
        return _original_find_and_load(name, import_)
    finally:
        with _lock:
            entry[0] -= 1


def _watched_lock_unlock_module(name):
    # Called for a module found in sys.modules while still initialising: the
    # wait for the thread that initialises it.
    if _armed:
        me = threading.get_ident()
        with _lock:
            others = [other[1] for ident, other in _importing.items() if ident != me and other[0] > 0]
            if others:
                _overlaps.append((name, others))
    return _original_lock_unlock_module(name)


def install():
    bootstrap._find_and_load = _watched_find_and_load
    bootstrap._lock_unlock_module = _watched_lock_unlock_module


def arm():
    global _armed
    _armed = True


def overlaps():
    """The imports that started while another thread was importing."""
    with _lock:
        return list(_overlaps)


def pair(i):
    return (i, -i)


def scaled_sum(array, factor):
    return (float(array.sum()) * factor, factor)
