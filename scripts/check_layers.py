#!/usr/bin/env python3
"""Fails when a source file includes a layer it may not use.

Layers, each allowed the ones listed for it: the core stands alone, the runtime
toolkit on the core, comm on both, and each role on those three; roles never
include each other, and only the Python extension sees everything. Heavy
outside headers are kept out of the core so it builds fast and stays pure.
Inside the core the rooms are ordered the same way (CORE_ROOMS); a room the
order does not name fails too, so a new room is placed on purpose.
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


def check(src: pathlib.Path) -> list[str]:
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".cc"):
            continue
        parts = path.relative_to(src).parts
        layer = parts[0]
        if layer not in ALLOWED:
            continue
        room = parts[1] if layer == "core" and len(parts) > 2 else None
        if room is not None and room not in CORE_ROOMS:
            problems.append(f"{path.relative_to(src.parent)}: core room {room} is not in the room order")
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
            target_parts = target.split("/")
            if room is not None and match.group(1) == '"' and first == "core" and len(target_parts) > 2:
                if target_parts[1] not in CORE_ROOMS[room]:
                    problems.append(f"{where}: core room {room} includes {target}")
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
