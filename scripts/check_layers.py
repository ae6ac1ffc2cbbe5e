#!/usr/bin/env python3
"""Fails when a source file includes a layer it may not use.

Layers, each allowed the ones listed for it: the core stands alone, the runtime
toolkit on the core, comm on both, and each role on those three; roles never
include each other, and only the Python extension sees everything. Heavy
outside headers are kept out of the core so it builds fast and stays pure.
Inside the core the rooms are ordered the same way (CORE_ROOMS), and so are
the rooms of the scheduler and of the worker (SCHEDULER_ROOMS, WORKER_ROOMS:
each room may include the ones before it). A room an order does not name
fails too, so a new room is placed on purpose. Files at the top of the
scheduler's or the worker's folder form the room ROOF of its order.
"""
import pathlib
import re
import sys

ALLOWED = {
    "core": {"core"},
    "runtime": {"core", "runtime"},
    "comm": {"core", "runtime", "comm"},
    "scheduler": {"core", "runtime", "comm", "scheduler"},
    "worker": {"core", "runtime", "comm", "worker"},
    "client": {"core", "runtime", "comm", "client"},
    "python": {"core", "runtime", "comm", "scheduler", "worker", "client", "python"},
}
# The core's rooms: identifiers and texts first, then logs and counters, the
# codecs, the ordering, task payloads, and the two state machines side by side.
CORE_ROOMS = {
    "base": {"base"},
    "observe": {"base", "observe"},
    "wire": {"base", "observe", "wire"},
    "order": {"base", "observe", "order"},
    "payload": {"base", "observe", "wire", "order", "payload"},
    "scheduler": {"base", "observe", "wire", "order", "payload", "scheduler"},
    "worker": {"base", "observe", "wire", "order", "payload", "worker"},
}
# The room of the files at the top of a layer's folder.
ROOF = "(top)"


def in_order(*rooms: str) -> dict[str, set[str]]:
    """Each room allowed itself and the rooms before it."""
    return {room: set(rooms[: index + 1]) for index, room in enumerate(rooms)}


# The scheduler's rooms: the narrow parts the others share (the state's
# clock, the query waiters, the fatal stop), the HTTP routes, the report
# figures, the stall snapshot and detector, the periodic check, the
# outbound senders, the reports, the inbound handler, the dashboard, the
# server that assembles them, and the thread that runs it.
SCHEDULER_ROOMS = in_order(
    "parts", "http", "summary", "stall", "periodic", "outbound", "observability", "inbound", "dashboard",
    "server", "process",
)
# The worker's rooms: shared plumbing, the allocator's trimming, the
# heartbeat's figures, spilling, execution, transfers, the instruction
# dispatcher, the death dump, the worker itself (top of the folder), and
# the thread that runs it.
WORKER_ROOMS = in_order(
    "base", "malloc_trim", "heartbeat", "spill", "execution", "transfer", "instructions", "death_dump", ROOF,
    "process",
)
ROOMS = {"core": CORE_ROOMS, "scheduler": SCHEDULER_ROOMS, "worker": WORKER_ROOMS}
# Outside headers a layer must not see, by prefix.
FORBIDDEN_SYSTEM = {
    "core": ("boost/asio", "boost/beast", "openssl/", "Python.h", "nanobind/", "oneapi/tbb", "zstd", "lz4"),
    "runtime": ("boost/beast", "openssl/", "Python.h", "nanobind/"),
    "comm": ("Python.h", "nanobind/"),
    "scheduler": ("Python.h", "nanobind/"),
    "worker": ("Python.h", "nanobind/"),
    "client": ("Python.h", "nanobind/"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def room_of(parts: tuple[str, ...] | list[str], rooms: dict[str, set[str]] | None) -> str | None:
    """The room of a path inside a layer (its parts from the layer on), or
    None where the layer has no room order; the core's top-level files are
    left unordered."""
    if rooms is None:
        return None
    if len(parts) > 2:
        return parts[1]
    return ROOF if ROOF in rooms else None


def check(src: pathlib.Path) -> list[str]:
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".cc"):
            continue
        parts = path.relative_to(src).parts
        layer = parts[0]
        if layer not in ALLOWED:
            continue
        rooms = ROOMS.get(layer)
        room = room_of(parts, rooms)
        if room is not None and room not in rooms:
            problems.append(f"{path.relative_to(src.parent)}: {layer} room {room} is not in the room order")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(2)
            where = f"{path.relative_to(src.parent)}:{number}"
            first = target.split("/", 1)[0]
            if match.group(1) == '"' and first in ALLOWED and first not in ALLOWED[layer]:
                problems.append(f"{where}: layer {layer} includes {target}")
            if room is not None and match.group(1) == '"' and first == layer:
                target_room = room_of(target.split("/"), rooms)
                if target_room is not None and target_room not in rooms[room]:
                    problems.append(f"{where}: {layer} room {room} includes {target}")
            for prefix in FORBIDDEN_SYSTEM.get(layer, ()):
                if target.startswith(prefix):
                    problems.append(f"{where}: layer {layer} includes {target}")
    return problems


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src").resolve()
    problems = check(src)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} forbidden include(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
