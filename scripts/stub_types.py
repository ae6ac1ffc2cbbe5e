"""The types of the extension's members, for scripts/stubs.py.

The extension's text signatures give the names, kinds and defaults of the
parameters; this table adds their types, written as the stub writes them.
scripts/stubs.py checks that each entry has exactly the parameters of the
member it types and fails on a member without an entry, so a parameter added
in C++ cannot go untyped.
"""

# Names the annotations use, by the module they come from.
IMPORTS = {
    "collections.abc": ["Callable", "Iterable", "Mapping", "Sequence"],
    "typing": ["Any", "Generic", "Literal", "Self", "TypeVar"],
    "typing_extensions": ["Buffer"],
}

_EXIT = ("(self, /, _exc_type: type[BaseException] | None = None, _exc_val: object = None, "
         "_exc_tb: object = None) -> Literal[False]")
_ENTER = "(self, /) -> Self"
_CLOSE = "(self, /) -> None"
_TLS_FILES = "tls_cert: str | None = None, tls_key: str | None = None, tls_ca_file: str | None = None"
# A task of submit_graph: key, pickled run spec, dependency keys, priority.
_GRAPH_TASK = "tuple[str, bytes, Sequence[str], int]"
# A task of submit_tasks: key, function, arguments, keyword arguments, dependency keys.
_TASK_RECORD = "tuple[str, Callable[..., Any], Sequence[Any], Mapping[str, Any] | None, Sequence[str]]"
# Type variables, declared after the imports: name -> declaration.
TYPE_VARIABLES = {"_T": 'TypeVar("_T")'}
# Classes generic over a type variable: a Future over its task's result.
GENERIC = {"Future": "_T"}

# Spill, unspill and receive figures: byte and nanosecond counts, and rates in MiB/s.
_FIGURES = "dict[str, int | float]"

# Functions and methods: "Class.method" or "function" -> typed signature.
SIGNATURES = {
    "Scheduler.__init__": (
        "(self, address: str | None = None, dashboard: bool | None = None, dashboard_address: str | None = None, "
        f"{_TLS_FILES}, ws_listen_address: str | None = None, ws_tls_cert: str | None = None, "
        "ws_tls_key: str | None = None, ws_tls_ca_file: str | None = None) -> None"),
    "Scheduler.wait_for_workers": "(self, /, count: int, timeout: float | None = None) -> None",
    "Scheduler.close": _CLOSE,
    "Scheduler.__enter__": _ENTER,
    "Scheduler.__exit__": _EXIT,
    "Worker.__init__": (
        "(self, scheduler: Scheduler | str, nthreads: int = 1, listen_address: str = '127.0.0.1:0', "
        f"memory_limit: int | None = None, {_TLS_FILES}, connect_timeout: float = 5.0, "
        "spill_dir: str | None = None, tls_server_name_override: str | None = None) -> None"),
    "Worker.close": _CLOSE,
    "Worker.join": _CLOSE,
    "Worker.wait_closed": _CLOSE,
    "Worker.__enter__": _ENTER,
    "Worker.__exit__": _EXIT,
    "Client.__init__": (
        "(self, scheduler: Scheduler | str, tls_ca_file: str | None = None, tls_cert: str | None = None, "
        "tls_key: str | None = None, connect_timeout: float = 5.0, dashboard_address: str | None = None, "
        "tls_server_name_override: str | None = None) -> None"),
    "Client.__repr__": "(self, /) -> str",
    "Client.submit": (
        "(self, /, func: Callable[..., _T], *args: Any, key: str | None = None, "
        "workers: Sequence[str] | None = None, priority: int = 0, **kwargs: Any) -> Future[_T]"),
    "Client.map": (
        "(self, /, func: Callable[..., _T], *iterables: Iterable[Any], key: str | None = None, "
        "priority: int = 0, **kwargs: Any) -> list[Future[_T]]"),
    "Client.submit_graph": (
        f"(self, /, tasks: Sequence[{_GRAPH_TASK}], output_keys: Sequence[str], trace_id: int = 0) -> list[Future[Any]]"),
    "Client.submit_tasks": (
        f"(self, /, tasks: Sequence[{_TASK_RECORD}], output_keys: Sequence[str], trace_id: int = 0) -> list[Future[Any]]"),
    "Client.submit_expression": "(self, /, expr: bytes | bytearray, output_keys: Sequence[str]) -> list[Future[Any]]",
    "Client.compute": "(self, /, collections: Any, sync: bool = False, optimize_graph: bool = True, **kwargs: Any) -> Any",
    "Client.persist": "(self, /, collections: Any, optimize_graph: bool = True, **kwargs: Any) -> Any",
    "Client.get": "(self, /, dsk: Any, keys: Any, **kwargs: Any) -> Any",
    "Client.gather": "(self, /, futures: Sequence[Future[_T]], timeout: float | None = None) -> list[_T]",
    # A list gives a list of futures, a dict a dict of them, anything else one.
    "Client.scatter": (
        "(self, /, data: Any, workers: Sequence[str] | None = None, broadcast: bool = False, "
        "direct: bool | None = None, timeout: float | None = None, asynchronous: bool | None = None, "
        "**kwargs: bool) -> Any"),
    "Client.restart": "(self, /, timeout: float = 30.0) -> None",
    "Client.close_worker": "(self, /, worker: str, reason: str) -> None",
    "Client.dump_state": "(self, /) -> str",
    "Client.get_scheduler_state": (
        "(self, /, keys: Sequence[str] | None = None, workers: bool | None = None) -> dict[str, Any]"),
    "Client.close": _CLOSE,
    "Client.__enter__": _ENTER,
    "Client.__exit__": _EXIT,
    "Future.__init__": "(self) -> None",
    "Future.__repr__": "(self, /) -> str",
    "Future.__dask_tokenize__": "(self, /) -> tuple[str, str]",
    "Future.result": "(self, /, timeout: float | None = None) -> _T",
    "Future.wait_for_result": "(self, /, timeout: float | None = None) -> _T",
    "Future.release": "(self, /) -> None",
    "get_metrics": "() -> dict[str, dict[str, float]]",
    "reset_metrics": "() -> None",
    "print_metrics": "() -> None",
    "enable_tracing": "(capacity: int = 1000000) -> None",
    "disable_tracing": "() -> None",
    "get_spans": "() -> list[dict[str, Any]]",
    "get_trace_report": "() -> str",
    "record_span": (
        "(name: str, start_ns: int, end_ns: int, trace_id: int = 0, parent_span_id: int = 0, "
        "count: int | None = None, keys: Sequence[str] | None = None) -> None"),
    "now_ns": "() -> int",
    "new_trace_id": "() -> int",
    "new_span_id": "() -> int",
    "record_event": (
        "(kind: str, key: str | None = None, metadata: Sequence[tuple[str, str]] | None = None) -> None"),
    "enable_validation": "(enabled: bool) -> None",
    "generate_tls_material": "(subject_alt_names: Sequence[str]) -> tuple[str, str]",
    # The dependency buffers hold unsigned 32-bit items (array('I')).
    "dask_order": (
        "(keys: Sequence[str], dep_ends: Buffer, dep_targets: Buffer, is_task: Sequence[bool], "
        "external_keys: Sequence[str]) -> list[int]"),
    "funcname": "(func: Callable[..., Any]) -> str",
    "wait": "(futures: Sequence[Future[Any]], timeout: float | None = None) -> None",
}

# Read-only properties: "Class.name" -> type.
PROPERTIES = {
    "Scheduler.address": "str",
    "Scheduler.dashboard_address": "str | None",
    "Scheduler.ws_listen_address": "str | None",
    "Scheduler.last_active_seconds": "float | None",
    "Scheduler.n_tasks": "int",
    "Scheduler.total_tasks_seen": "int",
    "Scheduler.n_workers": "int",
    "Worker.address": "str",
    "Worker.data_keys": "list[str]",
    "Worker.spilled_keys": "list[str]",
    "Worker.memory_used": "int",
    "Worker.memory_limit": "int | None",
    "Worker.paused": "bool",
    "Worker.pause_count": "int",
    "Worker.waiting_on_disk_count": "int",
    "Worker.ready_count": "int",
    "Worker.executing_count": "int",
    "Worker.spill_directory": "str | None",
    "Worker.spill_metrics": _FIGURES,
    "Worker.transfer_metrics": _FIGURES,
    "Client.asynchronous": "bool",
    "Client.scheduler_address": "str",
    "Client.dashboard_address": "str | None",
    "Future.key": "str",
    "Future.done": "bool",
}
