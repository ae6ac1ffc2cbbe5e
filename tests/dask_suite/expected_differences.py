"""Tests of Dask's own suite that pass on Dask's threaded scheduler and fail
through a zelkor client by design: what a cluster run does not do (README).
Each entry names the test (fnmatch patterns allowed) and why it differs."""

import fnmatch

READ_ONLY = "arrays received from the cluster are read-only"
PICKLED = "everything in a graph is pickled"
CALLER_MEMORY = "tasks cannot write into the caller's memory"
KEY_IDENTITY = "keys are identities"

EXPECTED = {
}


def reason(test):
    """Why `test` is expected to fail through zelkor, or None."""
    for pattern, why in EXPECTED.items():
        if fnmatch.fnmatchcase(test, pattern):
            return why
    return None
