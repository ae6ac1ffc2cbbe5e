"""Tests of Dask's own suite that pass on Dask's threaded scheduler and fail
through a zelkor client by design, as the README's "What a cluster run does
not do" says. Each entry is a test id (fnmatch patterns allowed) and why it
differs."""

import fnmatch

# A received array shares the bytes that arrived: tests that write into a
# computed array in place.
READ_ONLY = "arrays received from the cluster are read-only"
# Thread locks handed to store or from_array cannot travel; results come back
# as copies, so identity checks (`compute() is obj`) fail.
PICKLED = "everything in a graph is pickled"
# Tasks write into a worker's copy: store into a NumPy or memmap target of the
# caller, counters in the caller's closures, Dask's local callbacks and
# profilers.
CALLER_MEMORY = "tasks cannot write into the caller's memory"
# A persisted collection is backed by futures, not values.
PERSISTED = "persisted collections hold futures"
# Runs on Dask's own process pool either way; counts the pool's processes
# seen within a second, which a loaded machine does not always start.
PROCESS_POOL_TIMING = "timing of Dask's process pool"
# The persisted futures of the failing custom-key tests before it still hold
# key "a" (its value 1); a key the cluster holds names that value, so the
# graph that gives "a" other work gets the held one. Passes on its own.
HELD_BY_EARLIER_FAILURE = "key still held by an earlier failure's futures"

_BASE = "dask/tests/test_base.py::"
_DELAYED = "dask/tests/test_delayed.py::"
_GRAPH = "dask/tests/test_graph_manipulation.py::"
_CORE = "dask/array/tests/test_array_core.py::"
_ROUTINES = "dask/array/tests/test_routines.py::"

EXPECTED = {
    _BASE + "test_compute_no_opt": CALLER_MEMORY,
    _BASE + "test_num_workers_config[[]threads[]]": CALLER_MEMORY,
    _BASE + "test_num_workers_config[[]processes[]]": PROCESS_POOL_TIMING,
    _BASE + "test_custom_collection": PERSISTED,
    _BASE + "test_persist_delayed_custom_key[[]*[]]": PERSISTED,
    _BASE + "test_persist_delayed_rename[[]a-rename*-a[]]": HELD_BY_EARLIER_FAILURE,
    _DELAYED + "test_callable_obj": PICKLED,
    _DELAYED + "test_traverse_false": PICKLED,
    _GRAPH + "test_bind[[]*[]]": CALLER_MEMORY,
    _GRAPH + "test_checkpoint[[]*[]]": CALLER_MEMORY,
    _GRAPH + "test_wait_on_many[[]*[]]": CALLER_MEMORY,
    _GRAPH + "test_wait_on_one[[]*[]]": CALLER_MEMORY,
    _CORE + "test_numpy_asarray_copy_*": READ_ONLY,
    _CORE + "test_compute_copy[[]*[]]": READ_ONLY,
    # An in-process worker may share a pickled array's buffer with the
    # caller, so this one passes now and then; a cluster never writes there.
    _CORE + "test_store": CALLER_MEMORY,
    _CORE + "test_store_delayed_target": CALLER_MEMORY,
    _CORE + "test_store_regions": CALLER_MEMORY,
    _CORE + "test_store_compute_false": CALLER_MEMORY,
    _CORE + "test_store_locks_*": PICKLED,
    _CORE + "test_from_array_with_lock[[]*[]]": PICKLED,
    _CORE + "test_from_array_getitem[[]*-True[]]": CALLER_MEMORY,
    _CORE + "test_memmap": CALLER_MEMORY,
    _CORE + "test_store_sources_unoptimized_nocompute": CALLER_MEMORY,
    # A broadcast view of 2**27 elements pickles at its full size (1 GiB) and
    # passes the time limit.
    _ROUTINES + "test_tensordot_more_than_26_dims": PICKLED,
}


def reason(test):
    """Why `test` is expected to fail through zelkor, or None."""
    for pattern, why in EXPECTED.items():
        if fnmatch.fnmatchcase(test, pattern):
            return why
    return None
