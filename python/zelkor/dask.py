"""Dask collections on a zelkor cluster: the work behind Client.compute,
Client.persist and Client.get.

Each node of a dask graph becomes one task record for Client.submit_tasks:
the node is pickled here, with any Future inside it kept out by key, and the
worker calls it with the values of its dependencies. Keys travel as their
canonical text (key_text), so the dependencies of a node and the
placeholders the client makes for dask task references name the same tasks.
"""

import io
import numbers
import pickle
import threading

import cloudpickle
from dask._task_spec import Alias, TaskRef, convert_legacy_graph, cull
from dask.base import collections_to_expr, is_dask_collection
from dask.core import flatten
from dask.utils import ensure_dict

from zelkor._zelkor import Future, _unpickle_payload


def _canonical(part):
    # Dask keys that compare equal must get one text: numpy integers and
    # floats hash and compare like Python's own, but print differently.
    kind = type(part)
    if kind is str or kind is int or kind is float:
        return part
    if kind is tuple:
        return tuple(_canonical(p) for p in part)
    if isinstance(part, str):
        return str(part)
    if isinstance(part, numbers.Integral):
        return int(part)
    if isinstance(part, numbers.Real):
        return float(part)
    return part


def key_text(key):
    """The text a dask key travels as: one text for every spelling of the
    key that dask takes for the same key (0 and numpy.int64(0) alike)."""
    if type(key) is str:
        return key
    return str(_canonical(key))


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
        # Under the lock of every task payload's unpickling: the node's
        # functions may be first imports, which other threads make too.
        node = _unpickle_payload(pickled)
    finally:
        _unpickling.values = None
    return node(values)


def _pickle_node(node):
    buffer = io.BytesIO()
    pickler = _NodePickler(buffer)
    try:
        pickler.dump(node)
    except (TypeError, pickle.PicklingError) as error:
        # A lock, an open file or a generator cannot travel; name the task
        # that holds it, which pickle's own message does not.
        raise TypeError(
            f"task {node.key!r} cannot be sent to a worker: {error}; every object of a graph is pickled, "
            "so leave such objects out of it or make them inside the task"
        ) from error
    return buffer.getvalue(), pickler.future_keys


def _records(graph):
    """The task records of `graph`, the texts of the keys the graph holds on
    the cluster already (persisted keys and Futures' keys), and for each
    record its dask key and the dask keys of its dependencies."""
    records = []
    held = set()
    needs = []
    for key, node in graph.items():
        name = key_text(key)
        # A persisted key comes back as an alias of its future's key, which
        # is its own text: the task is on the cluster already.
        if isinstance(node, Alias) and key_text(node.target) == name:
            held.add(name)
            continue
        pickled, future_keys = _pickle_node(node)
        held.update(future_keys)
        dependencies = list(node.dependencies)
        dependencies += [k for k in dict.fromkeys(future_keys) if k not in node.dependencies]
        pairs = [(d, TaskRef(key_text(d))) for d in dependencies]
        records.append((name, _run_node, (pickled, pairs), None, [key_text(d) for d in dependencies]))
        needs.append((key, dependencies))
    return records, held, needs


def _refuse_missing_dependencies(client, records, held, needs):
    """A dependency is a task of the graph or a key a future of this client
    holds; anything else is a broken graph, whose task would wait for ever."""
    known = {r[0] for r in records} | held
    missing = [(key, d) for r, (key, deps) in zip(records, needs) for t, d in zip(r[4], deps) if t not in known]
    if not missing:
        return
    # Dask turns a Future in a plain tuple task into a reference to its key.
    known.update(client._held_keys(list({key_text(d) for _, d in missing})))
    missing = [(key, d) for key, d in missing if key_text(d) not in known]
    if missing:
        task, dependency = missing[0]
        more = f" (and {len(missing) - 1} more)" if len(missing) > 1 else ""
        raise ValueError(
            f"task {task!r} depends on key {dependency!r}, which is neither in the graph nor held by a "
            f"future of this client{more}"
        )


def _refuse_missing_outputs(client, graph, keys):
    # Dask's own schedulers raise KeyError for a key they cannot compute.
    absent = [k for k in keys if k not in graph]
    if absent:
        held = set(client._held_keys([key_text(k) for k in absent]))
        absent = [k for k in absent if key_text(k) not in held]
        if absent:
            raise KeyError(absent[0])


def _submit(client, dsk, keys):
    """Submits what `keys` (a flat list of dask keys) need of the graph and
    returns a Future per key."""
    graph = cull(convert_legacy_graph(ensure_dict(dsk)), keys)
    records, held, needs = _records(graph)
    if len({r[0] for r in records}) != len(records):
        texts = {}
        for key in graph:
            texts.setdefault(key_text(key), []).append(key)
        clash = next(ks for ks in texts.values() if len(ks) > 1)
        raise ValueError(f"graph keys {clash!r} have the same text; the cluster could not tell them apart")
    _refuse_missing_dependencies(client, records, held, needs)
    _refuse_missing_outputs(client, graph, keys)
    return client.submit_tasks(records, [key_text(k) for k in keys])


def _repack(keys, values):
    """`keys` (one key or nested lists of keys) with each key replaced by the
    next of `values`; lists become tuples, as dask's own schedulers give."""
    if isinstance(keys, list):
        return tuple(_repack(k, values) for k in keys)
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
    """The values of `keys` (one key, or nested lists of keys mirrored as
    tuples like dask's own schedulers do) computed from the graph `dsk` (a
    dict, a high-level graph or an expression); their Futures with
    sync=False."""
    if hasattr(dsk, "__dask_graph__"):
        dsk = dsk.__dask_graph__()
    flat = list(flatten(keys)) if isinstance(keys, list) else [keys]
    futures = _submit(client, dsk, flat)
    values = client.gather(futures) if sync else futures
    return _repack(keys, iter(values))
