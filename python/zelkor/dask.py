"""Dask collections on a zelkor cluster: the work behind Client.compute,
Client.persist and Client.get.

Each node of a dask graph becomes one task record for Client.submit_tasks:
the node is pickled here, with any Future inside it kept out by key, and the
worker calls it with the values of its dependencies. Keys travel as their
str(), so the dependencies of a node and the placeholders the client makes
for dask task references name the same tasks.
"""

import io
import pickle
import threading

import cloudpickle
from dask._task_spec import Alias, TaskRef, convert_legacy_graph, cull
from dask.base import collections_to_expr, is_dask_collection
from dask.core import flatten
from dask.utils import ensure_dict

from zelkor._zelkor import Future


class _NodePickler(cloudpickle.Pickler):
    """Pickles a graph node with every Future in it as a look-up of its
    key's value on the worker; the keys become dependencies of the node's
    task."""

    def __init__(self, file):
        super().__init__(file)
        self.future_keys = []

    def reducer_override(self, obj):
        if type(obj) is Future:
            self.future_keys.append(obj.key)
            return _dependency_value, (obj.key,)
        return super().reducer_override(obj)


# The dependency values of the node being unpickled on this thread.
_unpickling = threading.local()


def _dependency_value(key):
    return _unpickling.values[key]


def _run_node(pickled, dependencies):
    """Runs one graph node on a worker; `dependencies` holds (key, value)
    pairs of the tasks it needs, Futures' keys among them."""
    values = dict(dependencies)
    _unpickling.values = values
    try:
        node = pickle.loads(pickled)
    finally:
        _unpickling.values = None
    return node(values)


def _records(graph):
    records = []
    for key, node in graph.items():
        name = str(key)
        # A persisted key comes back as an alias of its future's key, which
        # is its own text: the task is on the cluster already.
        if isinstance(node, Alias) and str(node.target) == name:
            continue
        buffer = io.BytesIO()
        pickler = _NodePickler(buffer)
        pickler.dump(node)
        dependencies = list(node.dependencies)
        dependencies += [k for k in dict.fromkeys(pickler.future_keys) if k not in node.dependencies]
        pairs = [(d, TaskRef(d)) for d in dependencies]
        records.append((name, _run_node, (buffer.getvalue(), pairs), None, [str(d) for d in dependencies]))
    return records


def _submit(client, dsk, keys):
    """Submits what `keys` (a flat list of dask keys) need of the graph and
    returns a Future per key."""
    graph = cull(convert_legacy_graph(ensure_dict(dsk)), keys)
    records = _records(graph)
    if len({r[0] for r in records}) != len(records):
        texts = {}
        for key in graph:
            texts.setdefault(str(key), []).append(key)
        clash = next(ks for ks in texts.values() if len(ks) > 1)
        raise ValueError(f"graph keys {clash!r} have the same text; the cluster could not tell them apart")
    return client.submit_tasks(records, [str(k) for k in keys])


def _repack(keys, values):
    """`keys` (one key or nested lists of keys) with each key replaced by the
    next of `values`."""
    if isinstance(keys, list):
        return [_repack(k, values) for k in keys]
    return next(values)


def _as_list(collections):
    if isinstance(collections, (list, tuple)):
        return list(collections), True
    return [collections], False


def client_compute(client, collections, sync=False, optimize_graph=True, **kwargs):
    """Futures of the collections' final values (a list when `collections`
    is a list or tuple); the values themselves with sync=True. Objects that
    are no dask collection come back as they are."""
    from dask._expr import FinalizeCompute, _ExprSequence

    items, many = _as_list(collections)
    wanted = [c for c in items if is_dask_collection(c)]
    futures = []
    if wanted:
        expr = _ExprSequence(*[FinalizeCompute(collections_to_expr(c, optimize_graph)) for c in wanted])
        expr = expr.optimize()
        # One final key per collection.
        keys = [next(iter(flatten(k))) for k in expr.__dask_keys__()]
        futures = _submit(client, expr.__dask_graph__(), keys)
        if sync:
            futures = client.gather(futures)
    found = iter(futures)
    out = [next(found) if is_dask_collection(c) else c for c in items]
    return out if many else out[0]


def persist(client, collections, optimize_graph=True, **kwargs):
    """The collections rebuilt over futures of their keys; the tasks run on
    the cluster meanwhile. A list or tuple gives a list."""
    items, many = _as_list(collections)
    wanted = [c for c in items if is_dask_collection(c)]
    rebuilt = []
    if wanted:
        expr = collections_to_expr(wanted, optimize_graph).optimize()
        per_collection = [list(flatten(k)) for k in expr.__dask_keys__()]
        keys = [k for ks in per_collection for k in ks]
        futures = dict(zip(keys, _submit(client, expr.__dask_graph__(), keys)))
        for collection, ks in zip(wanted, per_collection):
            rebuild, state = collection.__dask_postpersist__()
            rebuilt.append(rebuild({k: futures[k] for k in ks}, *state))
    found = iter(rebuilt)
    out = [next(found) if is_dask_collection(c) else c for c in items]
    return out if many else out[0]


def get(client, dsk, keys, sync=True):
    """The values of `keys` (one key or nested lists of keys, mirrored in
    the result) computed from the graph `dsk` (a dict, a high-level graph or
    an expression); their Futures with sync=False."""
    if hasattr(dsk, "__dask_graph__"):
        dsk = dsk.__dask_graph__()
    flat = list(flatten(keys)) if isinstance(keys, list) else [keys]
    futures = _submit(client, dsk, flat)
    values = client.gather(futures) if sync else futures
    return _repack(keys, iter(values))
